#include "io/history/history_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "domain/history/history_line.hpp"
#include "domain/history/history_pointer.hpp"
#include "io/history/run_draft.hpp"
#include "domain/history/session_path.hpp"
#include "domain/history/slug.hpp"
#include "fs/append_file.hpp"
#include "fs/private.hpp"
#include "fs/private_dir.hpp"
#include "fs/user_dirs.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::history {

namespace {

namespace fs = std::filesystem;
using domain::history::EventIndexEntry;
using domain::history::HistoryEventLine;
using domain::history::HistoryIndexEntry;
using domain::history::HistoryLine;
using domain::history::RunId;
using domain::history::RunIndexEntry;
using platform::fs::AppendFile;

constexpr std::int64_t millis_per_day = 86'400'000;

// Readers take at most 64 bits; a larger count would make the line unreadable.
constexpr domain::usage::Millis widest_written = std::numeric_limits<std::uint64_t>::max();

// Seconds since the epoch; a clock before 1970 reads as the epoch itself.
std::int64_t now_seconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t today()
{
    return now_seconds() / 86'400;
}

HistoryIoError from_os(platform::OsError error)
{
    return HistoryIoError{std::move(error.message)};
}

// Whoever could plant a folder or a link in the store could read or forge
// the history, so every folder of it must be ours alone; each is held open
// from then on, and what lies below is reached through it.
std::expected<platform::fs::OpenDir, HistoryIoError> open_store(const fs::path& history_dir)
{
    auto opened = platform::fs::open_state_dir(history_dir, {}, platform::fs::IfMissing::create);
    if (!opened) {
        return std::unexpected(from_os(std::move(opened.error())));
    }
    return std::move(*opened);
}

std::expected<platform::fs::OpenDir, HistoryIoError> open_store_folder(const platform::fs::OpenDir& store,
                                                                       const fs::path& name)
{
    auto opened = platform::fs::open_private_dir(store, name, platform::fs::IfMissing::create);
    if (!opened) {
        return std::unexpected(from_os(std::move(opened.error())));
    }
    return std::move(*opened);
}

// The file `name` of the open store folder `dir`, opened for appending.
std::expected<AppendFile, HistoryIoError> open_appending(const platform::fs::OpenDir& dir, std::string_view name)
{
    auto file = AppendFile::open(dir, name);
    if (!file) {
        return std::unexpected(from_os(std::move(file.error())));
    }
    return std::move(*file);
}

// A file a writer appends to for the whole run, with its length after the
// writer's last line: any other length means someone else (another process,
// or one that died in mid-line) wrote since.
struct KeptFile {
    AppendFile file;
    std::uint64_t end = 0;
};

// The file ready for a line, and whether its last line is unended.
struct Ready {
    const AppendFile* file;
    bool torn;
};

// Opens the file into `kept` with `open` when it holds nothing yet, or a
// file deleted since (appending to it would lose every line). The last line
// is looked at only when the file is new to this writer or has changed
// since its last line.
template <class Open>
std::expected<Ready, HistoryIoError> ready_file(std::optional<KeptFile>& kept, Open open)
{
    if (kept) {
        auto state = kept->file.state();
        if (!state) {
            return std::unexpected(from_os(std::move(state.error())));
        }
        if (state->linked && state->size == kept->end) {
            return Ready{&kept->file, false};
        }
        if (!state->linked) {
            kept.reset();
        }
    }
    if (!kept) {
        auto file = open();
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        kept.emplace(KeptFile{std::move(*file)});
    }
    auto torn = kept->file.ends_torn();
    if (!torn) {
        return std::unexpected(from_os(std::move(torn.error())));
    }
    return Ready{&kept->file, *torn};
}

// Notes where this writer's last line ended; left as it was when the file
// cannot tell, so that the next line looks at the file again.
void note_end(KeptFile& kept)
{
    if (auto end = kept.file.position()) {
        kept.end = *end;
    }
}

struct Placed {
    std::uint64_t offset;
    std::uint64_t length;
};

// A line as it goes to disk. Texts a harness left may hold bytes that are not
// UTF-8, and one such byte would make the reader refuse the whole file; only
// string contents can hold them, so replacing them keeps the line's JSON.
std::string as_utf8(std::string line)
{
    if (platform::text::is_valid_utf8(line)) {
        return line;
    }
    return platform::text::decode_utf8_lossy(line);
}

// Writes whole lines at the end of `log` and gives the offset they start at.
std::expected<std::uint64_t, HistoryIoError> write_lines(KeptFile& log, std::string_view lines)
{
    if (auto written = log.file.write_whole(lines); !written) {
        return std::unexpected(from_os(std::move(written.error())));
    }
    auto end = log.file.position();
    if (!end) {
        return std::unexpected(from_os(std::move(end.error())));
    }
    log.end = *end;
    return *end >= lines.size() ? *end - lines.size() : 0;
}

std::expected<Placed, HistoryIoError> write_line(KeptFile& log, std::string line)
{
    std::string bytes = as_utf8(std::move(line));
    bytes += '\n';
    auto start = write_lines(log, bytes);
    if (!start) {
        return std::unexpected(std::move(start.error()));
    }
    return Placed{*start, bytes.size()};
}

// Lines of one job on their way to the session log, written a batch at a
// time: a long turn has tens of thousands of events, and one write each
// would cost more than making the lines. Each line's place is known once
// its batch is written.
class LogBatch {
public:
    explicit LogBatch(KeptFile& log) : log_(log) {}

    // Makes one line with `write` (which appends its text to the string it
    // is given), and writes the batch once it is full.
    template <class Write>
    std::expected<void, HistoryIoError> add(Write write)
    {
        const std::size_t start = buffer_.size();
        write(buffer_);
        const std::string_view line = std::string_view(buffer_).substr(start);
        if (!platform::text::is_valid_utf8(line)) {
            std::string repaired = platform::text::decode_utf8_lossy(line);
            buffer_.resize(start);
            buffer_ += repaired;
        }
        buffer_ += '\n';
        placed_.push_back(Placed{start, buffer_.size() - start});
        if (buffer_.size() >= full) {
            return flush();
        }
        return {};
    }

    // Writes what is queued, and turns the places of its lines from places
    // in the batch to places in the file.
    std::expected<void, HistoryIoError> flush()
    {
        if (buffer_.empty()) {
            return {};
        }
        auto base = write_lines(log_, buffer_);
        if (!base) {
            return std::unexpected(std::move(base.error()));
        }
        for (; unplaced_ < placed_.size(); ++unplaced_) {
            placed_[unplaced_].offset += *base;
        }
        buffer_.clear();
        return {};
    }

    // The places of the lines added, in order; final once flushed.
    const std::vector<Placed>& placed() const { return placed_; }

private:
    static constexpr std::size_t full = 1 << 20;

    KeptFile& log_;
    std::string buffer_;
    std::vector<Placed> placed_;
    std::size_t unplaced_ = 0;
};

// Index entries on their way to one segment: many lines, written a chunk at
// a time with one write each, so that other appenders still never split a
// line.
constexpr std::size_t index_chunk = 256 * 1024;

// Prepares a line for one write with the repair of a torn last line in
// front, so concurrent appenders never split each other's lines. Without a
// lock, an appender can see another's line half-copied and end it too early;
// that costs one empty line after the other's, which readers skip, and never
// a split line.
std::string line_for_once(std::string line, bool torn)
{
    line = as_utf8(std::move(line));
    if (torn) {
        line.insert(line.begin(), '\n');
    }
    line += '\n';
    return line;
}

// Writes a prepared line with one write call.
std::expected<void, HistoryIoError> write_line_once(const AppendFile& file, std::string_view line)
{
    auto written = file.write_once(line);
    if (!written) {
        return std::unexpected(from_os(std::move(written.error())));
    }
    if (*written != line.size()) {
        return std::unexpected(HistoryIoError{"short write: " + std::to_string(*written) + " of " +
                                              std::to_string(line.size()) + " bytes"});
    }
    return {};
}

// Opens the pointer file, ends a torn last line in the same write as the new
// one, and closes it again: pointer lines are one a job.
std::expected<void, HistoryIoError> append_line_once(const platform::fs::OpenDir& dir, std::string_view name,
                                                     std::string line)
{
    auto file = AppendFile::open(dir, name);
    if (!file) {
        return std::unexpected(from_os(std::move(file.error())));
    }
    auto torn = file->ends_torn();
    if (!torn) {
        return std::unexpected(from_os(std::move(torn.error())));
    }
    return write_line_once(*file, line_for_once(std::move(line), *torn));
}

std::pair<std::string, std::optional<std::string>> split_identity(std::string_view identity)
{
    const std::size_t colon = identity.find(':');
    if (colon == std::string_view::npos) {
        return {std::string(identity), std::nullopt};
    }
    return {std::string(identity.substr(0, colon)), std::string(identity.substr(colon + 1))};
}

EventIndexEntry event_entry(const HistoryEventLine& line, const HistoryWriter& writer, Placed placed)
{
    return EventIndexEntry{
        .run_id = line.run_id,
        .event_index = line.event.index,
        .session_path = writer.session_path(),
        .project_slug = writer.project_slug(),
        .harness_id = line.harness_id.value_or(line.harness),
        .labels = writer.labels(),
        .offset = placed.offset,
        .length = placed.length,
    };
}

}  // namespace

// The store's folders, held open from the writer's start, and the session
// log and the index segments of the run, opened at their first line. Job
// threads append through one writer, one append at a time.
struct HistoryWriter::OpenFiles {
    std::mutex appending;
    std::optional<platform::fs::OpenDir> store;
    std::optional<platform::fs::OpenDir> project;  // the session log's folder
    std::optional<platform::fs::OpenDir> index;    // made at the first entry
    std::optional<KeptFile> log;
    std::map<std::string, std::optional<KeptFile>> segments;

    // The session log `name`, ready for lines, with a torn last line ended.
    std::expected<KeptFile*, HistoryIoError> session_log(std::string_view name)
    {
        auto ready = ready_file(log, [&] { return open_appending(*project, name); });
        if (!ready) {
            return std::unexpected(std::move(ready.error()));
        }
        if (ready->torn) {
            if (auto ended = ready->file->write_whole("\n"); !ended) {
                return std::unexpected(from_os(std::move(ended.error())));
            }
        }
        return &*log;
    }

    // The index segment `name`, opened when it is new to this writer, in
    // the index folder, made again when it was removed meanwhile.
    std::expected<Ready, HistoryIoError> segment(const std::string& name)
    {
        return ready_file(segments[name], [&]() -> std::expected<AppendFile, HistoryIoError> {
            if (!index || index->removed()) {
                auto opened = open_store_folder(*store, index_folder);
                if (!opened) {
                    return std::unexpected(std::move(opened.error()));
                }
                index = std::move(*opened);
            }
            return open_appending(*index, name);
        });
    }

    static constexpr std::string_view index_folder = ".index.d";
};

HistoryWriter::HistoryWriter() : files_(std::make_unique<OpenFiles>()) {}
HistoryWriter::HistoryWriter(HistoryWriter&&) noexcept = default;
HistoryWriter& HistoryWriter::operator=(HistoryWriter&&) noexcept = default;
HistoryWriter::~HistoryWriter() = default;

std::optional<fs::path> resolve_history_dir(std::optional<std::string_view> explicit_dir)
{
    if (explicit_dir && !explicit_dir->empty()) {
        return fs::path(*explicit_dir);
    }
    auto local = platform::fs::local_data_dir();
    if (!local) {
        return std::nullopt;
    }
    return *local / "tavrin" / "history";
}

std::expected<HistoryWriter, HistoryIoError> HistoryWriter::open(const fs::path& history_dir,
                                                                 const fs::path& working_dir,
                                                                 std::string_view session_name,
                                                                 domain::history::HistoryLabels labels)
{
    HistoryWriter writer;
    writer.session_slug_ = domain::history::slug(session_name);
    std::error_code error;
    const fs::path project = fs::absolute(working_dir, error);
    if (error) {
        return std::unexpected(HistoryIoError{platform::system_error_text(error.value())});
    }
    writer.project_ = project.native();
    writer.project_slug_ = domain::history::project_slug(writer.project_);
    writer.stem_ = writer.session_slug_ + "-" + platform::time::compact_utc_stamp(now_seconds()) + "-" +
                   std::to_string(::getpid());

    auto store = open_store(history_dir);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    writer.history_dir_ = fs::absolute(history_dir, error);
    if (error) {
        return std::unexpected(HistoryIoError{platform::system_error_text(error.value())});
    }
    // A slug such as `..` would lead out of the store: it is refused before
    // a folder is opened for it.
    auto relative = domain::history::session_path(writer.project_slug_, writer.stem_);
    if (!relative) {
        return std::unexpected(HistoryIoError{"`" + writer.project_slug_ + "/" + writer.stem_ +
                                              "` cannot name a session file in the store"});
    }
    auto project_dir = open_store_folder(*store, writer.project_slug_);
    if (!project_dir) {
        return std::unexpected(std::move(project_dir.error()));
    }
    writer.files_->store = std::move(*store);
    writer.files_->project = std::move(*project_dir);
    writer.session_log_path_ = writer.history_dir_ / writer.project_slug_ / (writer.stem_ + ".jsonl");
    writer.session_path_ = std::move(*relative);
    writer.labels_ = std::move(labels);
    return writer;
}

RunId HistoryWriter::append_pointer_line(std::string_view harness_identity) const
{
    const RunId id = RunId::mint();
    if (!pointer_file_ || pointer_failed_->load()) {
        return id;
    }
    if (auto written = write_pointer_line(id, harness_identity); !written) {
        if (!pointer_failed_->exchange(true)) {
            std::fprintf(stderr,
                         "tavrin: warning: could not append to history pointer file `%s`: %s; skipping pointer "
                         "lines for this run\n",
                         pointer_file_->c_str(), written.error().message.c_str());
        }
    }
    return id;
}

std::expected<void, HistoryIoError> HistoryWriter::write_pointer_line(const RunId& history_id,
                                                                      std::string_view harness_identity) const
{
    auto location = domain::history::locate_session_log(history_dir_, session_log_path_, session_slug_, project_,
                                                        labels_);
    if (!location) {
        return std::unexpected(HistoryIoError{std::move(location.error())});
    }
    auto pointer = domain::history::HistoryPointer::make(std::move(*location), history_id,
                                                         std::string(harness_identity),
                                                         platform::time::rfc3339_seconds(now_seconds()));
    if (!pointer) {
        return std::unexpected(HistoryIoError{pointer.error().text()});
    }
    // The user's own file: its folder is made when missing, and the file
    // opened in the folder held, whatever its name leads to by then.
    auto folder = platform::fs::create_private_directories(pointer_file_->parent_path());
    if (!folder) {
        return std::unexpected(from_os(std::move(folder.error())));
    }
    // A torn last line left by a writer that died is ended in the same write,
    // as in the index segments.
    return append_line_once(*folder, pointer_file_->filename().native(), pointer->serialize());
}

std::string HistoryWriter::index_segment(const RunId& id, bool run) const
{
    // Entries of one job share the day its id was minted, even when written
    // after midnight.
    const auto minted = id.uuid().unix_millis();
    const std::int64_t day = minted ? static_cast<std::int64_t>(*minted / millis_per_day) : today();
    const char* prefix = run ? "runs-" : "events-";
    return prefix + platform::time::format_utc_day(day) + ".ndjson";
}

std::expected<void, HistoryIoError> HistoryWriter::append_index_lines(const std::string& segment,
                                                                      std::string lines) const
{
    auto ready = files_->segment(segment);
    if (!ready) {
        return std::unexpected(std::move(ready.error()));
    }
    if (ready->torn) {
        lines.insert(lines.begin(), '\n');
    }
    if (auto written = write_line_once(*ready->file, lines); !written) {
        return std::unexpected(std::move(written.error()));
    }
    note_end(*files_->segments[segment]);
    return {};
}

std::expected<void, HistoryIoError> HistoryWriter::append_index_entry(const HistoryIndexEntry& entry) const
{
    std::string line = as_utf8(entry.serialize());
    line += '\n';
    return append_index_lines(index_segment(entry.id(), std::holds_alternative<RunIndexEntry>(entry.entry)),
                              std::move(line));
}

std::expected<void, EventAppendError> HistoryWriter::append_event(const RunId& history_id,
                                                                  std::string_view harness_identity,
                                                                  const domain::events::ActionEvent& event) const
{
    auto [harness, variant] = split_identity(harness_identity);
    HistoryEventLine line{
        .schema_version = event.timing_source ? "1.9" : "1.1",
        .run_id = history_id,
        .harness = std::move(harness),
        .variant = std::move(variant),
        .harness_id = std::string(harness_identity),
        .event = event,
        .session_name = domain::history::SessionName::parse(session_slug_),
    };
    if (line.event.duration_ms) {
        line.event.duration_ms = std::min<domain::usage::Millis>(*line.event.duration_ms, UINT64_MAX);
    }
    const std::scoped_lock hold(files_->appending);
    auto log = files_->session_log(stem_ + ".jsonl");
    if (!log) {
        return std::unexpected(EventAppendError{EventAppendError::Stage::log, std::move(log.error().message)});
    }
    std::string text;
    domain::history::append_event_line(text, line, line.event);
    auto placed = write_line(**log, std::move(text));
    if (!placed) {
        return std::unexpected(EventAppendError{EventAppendError::Stage::log, std::move(placed.error().message)});
    }
    if (auto indexed = append_index_entry(HistoryIndexEntry{event_entry(line, *this, *placed)}); !indexed) {
        return std::unexpected(EventAppendError{EventAppendError::Stage::index, std::move(indexed.error().message)});
    }
    return {};
}

std::expected<void, HistoryIoError> HistoryWriter::append_run(const RunId& history_id,
                                                              domain::config::PermissionMode permission_mode,
                                                              std::optional<std::string> model,
                                                              std::string_view prompt, const run::RunResult& result,
                                                              const std::set<std::uint64_t>& already_written) const
{
    const std::string timestamp = platform::time::rfc3339_seconds(now_seconds());
    auto draft = make_history_draft(
        {
            .history_id = history_id,
            .session = stem_,
            .name = session_slug_,
            .project = project_,
            .labels = labels_,
            .timestamp = timestamp,
            .permission_mode = permission_mode,
            .model = std::move(model),
            .request_prompt = std::string(prompt),
        },
        result);
    if (!draft.has_complete_telemetry() || !draft.record.is_valid_v1()) {
        return std::unexpected(HistoryIoError{"new history run lacks complete v1.0 telemetry"});
    }
    const auto& record = draft.record;
    auto recorded_at = platform::time::parse_rfc3339_instant(record.timestamp);
    if (!recorded_at) {
        return std::unexpected(HistoryIoError{recorded_at.error().message()});
    }

    std::vector<const domain::events::ActionEvent*> events;
    for (const auto& event : draft.events.value_or(std::span<const domain::events::ActionEvent>{})) {
        if (!already_written.contains(event.index)) {
            events.push_back(&event);
        }
    }
    // Events of one index keep their order: they lie in the job result in
    // the order they came, so their addresses tell it.
    std::sort(events.begin(), events.end(), [](const auto* a, const auto* b) {
        return a->index != b->index ? a->index < b->index : std::less<>()(a, b);
    });

    const std::scoped_lock hold(files_->appending);
    auto log = files_->session_log(stem_ + ".jsonl");
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    // The members every event line of the job shares; each event is written
    // from where the job result keeps it.
    const HistoryEventLine identity{
        .schema_version = "1.9",
        .run_id = history_id,
        .harness = record.harness,
        .variant = record.variant,
        .harness_id = record.harness_id,
        .event = {},
        .session_name = domain::history::SessionName::parse(session_slug_),
    };
    LogBatch batch(**log);
    for (const domain::events::ActionEvent* event : events) {
        std::optional<domain::events::ActionEvent> held;
        if (event->duration_ms && *event->duration_ms > widest_written) {
            held = *event;
            held->duration_ms = widest_written;
            event = &*held;
        }
        auto added = batch.add([&](std::string& out) { domain::history::append_event_line(out, identity, *event); });
        if (!added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    if (auto added = batch.add([&](std::string& out) { domain::history::append_run_line(out, record); }); !added) {
        return std::unexpected(std::move(added.error()));
    }
    if (auto flushed = batch.flush(); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }

    // Only now that every line of the job is down do its index entries
    // point at them.
    const std::vector<Placed>& placed = batch.placed();
    HistoryIndexEntry indexed{EventIndexEntry{
        .run_id = history_id,
        .event_index = 0,
        .session_path = session_path_,
        .project_slug = project_slug_,
        .harness_id = record.harness_id.value_or(record.harness),
        .labels = labels_,
        .offset = 0,
        .length = 0,
    }};
    auto& entry = std::get<EventIndexEntry>(indexed.entry);
    const std::string events_segment = index_segment(history_id, false);
    std::string lines;
    for (std::size_t i = 0; i < events.size(); ++i) {
        entry.event_index = events[i]->index;
        entry.offset = placed[i].offset;
        entry.length = placed[i].length;
        lines += as_utf8(indexed.serialize());
        lines += '\n';
        if (lines.size() >= index_chunk || i + 1 == events.size()) {
            if (auto appended = append_index_lines(events_segment, std::move(lines)); !appended) {
                return std::unexpected(std::move(appended.error()));
            }
            lines.clear();
        }
    }
    return append_index_entry(HistoryIndexEntry{RunIndexEntry{
        .history_id = history_id,
        .session_path = session_path_,
        .session = stem_,
        .name = session_slug_,
        .project_slug = project_slug_,
        .harness_id = record.harness_id.value_or(record.harness),
        .labels = labels_,
        .recorded_at = std::move(*recorded_at),
        .offset = placed.back().offset,
        .length = placed.back().length,
    }});
}

}  // namespace tavrin_core::io::history
