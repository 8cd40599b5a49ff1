/*
 * Turns the lines of a session log back into runs. Event lines come before the run line they
 * belong to, so events are gathered by run id until that line arrives, then sorted and handed over
 * with it. Unusable lines are skipped, but bytes that are not UTF-8 refuse the whole log, except
 * where a line merely ends inside a character. Lines that are JSON without a string `type` set a
 * flag, which leads to one warning per process after a successful read.
 */
#include "io/history/history_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include "domain/render/sanitize.hpp"
#include "fs/read_file.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::history {

namespace {

using domain::history::HistoryEventLine;
using domain::history::HistoryLine;
using domain::history::HistoryRun;
using domain::history::HistoryRunRecord;
using domain::history::RunId;

// Shared by all reads of the process, and atomic so that reads on several threads still print the
// warning once.
std::atomic<bool> unmigrated_warned{false};

// True when `line` is UTF-8 up to a last character whose bytes stop short:
// the mark of a write cut off by a crash or a full disk.
bool cut_in_a_character(std::string_view line)
{
    // Walks back over continuation bytes to the lead byte of the last character. Three steps
    // suffice, as a UTF-8 character has at most four bytes and a cut one lacks at least one of
    // them.
    for (std::size_t tail = 1; tail <= 3 && tail <= line.size(); ++tail) {
        const auto lead = static_cast<unsigned char>(line[line.size() - tail]);
        if ((lead & 0xC0) == 0x80) {
            continue;
        }
        // Bytes that cannot start a multi-byte character, such as ASCII, 0xC0 or 0xF5, need 0 and
        // so never count as cut.
        const std::size_t needed = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xC2 && lead <= 0xDF                           ? 2
                                                                                            : 0;
        // For a line ending in E2 82, the lead byte is found at `tail` 2 and needs 3 bytes, so the
        // character is cut. What stands before it must be valid by itself.
        return needed > tail && platform::text::is_valid_utf8(line.substr(0, line.size() - tail));
    }
    return false;
}

}  // namespace

std::optional<HistoryLine> parse_history_line(std::string_view line, bool& unmigrated)
{
    // The parser allows space, tab, line feed and carriage return around the
    // value and nothing else, as a log line may.
    auto value = platform::json::parse(line);
    // Text that is not JSON at all, such as half a line, is dropped without setting `unmigrated`.
    // The flag is only ever set here, never cleared, so one variable can serve a whole log.
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        unmigrated = true;
        return std::nullopt;
    }
    const auto type = value->find("type");
    if (type == value->end() || !type->is_string()) {
        unmigrated = true;
        return std::nullopt;
    }
    // A tagged object that still cannot be read as a history line is dropped without setting the
    // flag.
    auto read = HistoryLine::from_value(std::move(*value));
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

std::vector<HistoryLine> collect_lines(std::string_view text, bool& unmigrated)
{
    std::vector<HistoryLine> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        // Without a line feed `feed` is `npos`, and `substr` takes all that remains as the last
        // line.
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
        // The carriage return belongs to the line end only when a line feed followed. On an
        // unended last line it stays, and the parser accepts it as white space.
        if (feed != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (platform::text::is_blank(line)) {
            continue;
        }
        if (auto parsed = parse_history_line(line, unmigrated)) {
            lines.push_back(std::move(*parsed));
        }
    }
    return lines;
}

std::expected<void, run::RunError> for_each_history_run(const std::filesystem::path& path,
                                                        const std::function<void(HistoryRun&&)>& on_run)
{
    bool unmigrated = false;
    bool not_utf8 = false;
    // Events whose run line never comes stay here until the function ends and are not handed over.
    std::map<RunId, std::vector<domain::events::ActionEvent>> pending;
    auto read = platform::read_file_lines(path, [&](std::string_view line, bool ended) {
        if (!platform::text::is_valid_utf8(line)) {
            // A line cut in a character is dropped as unreadable anyway;
            // letting it refuse the whole log would lose every line the
            // writer appends after it. Any other such byte refuses the log.
            not_utf8 = !cut_in_a_character(line);
            // False only for a refused line, which asks the reader to stop there.
            return !not_utf8;
        }
        if (ended && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (platform::text::is_blank(line)) {
            return true;
        }
        auto parsed = parse_history_line(line, unmigrated);
        if (!parsed) {
            return true;
        }
        if (auto* event = std::get_if<HistoryEventLine>(&parsed->record)) {
            pending[event->run_id].push_back(std::move(event->event));
            return true;
        }
        // Whatever is not an event must be a run record; `std::get` would throw for anything else.
        auto& record = std::get<HistoryRunRecord>(parsed->record);
        std::vector<domain::events::ActionEvent> events;
        // A run without logged events gets an empty list. Erasing the entry frees its memory, and
        // a second run line with the same id gets only events logged after the first.
        if (auto found = pending.find(record.history_id); found != pending.end()) {
            events = std::move(found->second);
            pending.erase(found);
        }
        // Events logged with indexes 2, 0, 2 come out as 0, 2, 2, the two equal ones in file
        // order, which a plain sort would not promise.
        std::stable_sort(events.begin(), events.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
        on_run(HistoryRun::from_record(std::move(record), std::move(events)));
        return true;
    });
    if (!read) {
        return std::unexpected(run::RunError{run::HistoryAccess{path.native(), read.error().message}});
    }
    if (not_utf8) {
        return std::unexpected(
            run::RunError{run::HistoryAccess{path.native(), std::string(platform::not_utf8_message)}});
    }
    // The order of the operands matters: a log without such lines must not use up the one warning.
    if (unmigrated && !unmigrated_warned.exchange(true)) {
        // The path can come from another program's report: shown sanitized.
        const std::string shown = domain::render::sanitize(path.string());
        std::fprintf(stderr,
                     "tavrin: warning: skipped unmigrated history lines in `%s`; run `tavrin history migrate`\n",
                     shown.c_str());
    }
    return {};
}

std::expected<std::vector<HistoryRun>, run::RunError> read_history_file(const std::filesystem::path& path)
{
    std::vector<HistoryRun> runs;
    auto read = for_each_history_run(path, [&](HistoryRun&& run) { runs.push_back(std::move(run)); });
    // Runs gathered before the failure are discarded with `runs`, so the caller never sees part of
    // a log.
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return runs;
}

}  // namespace tavrin_core::io::history
