/*
 * Reads, appends to and repairs the line-based log of a queue, and replaces or reads whole small
 * files beside it. An append goes from the lock through the record check and the torn-tail repair
 * to one write, whose end position is returned. `read_from` takes such a position back as its
 * start and returns records with the positions that follow them. Writers must hold the queue's
 * lock, since repair and write rely on the log's length standing still; readers take none, and so
 * report an unterminated last line apart from the records.
 */
#include "transport/queue_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "fs/private.hpp"
#include "fs/private_dir.hpp"
#include "fs/read_file.hpp"
#include "json/writer.hpp"
#include "time/rfc3339.hpp"

namespace message_bus::transport {
namespace {

namespace fs = std::filesystem;
using platform::fs::AppendFile;

// How much of a log a read takes at a time: enough for hundreds of records,
// so that a batch of a long log costs one or two reads, not the whole log.
constexpr std::size_t read_chunk = 256 * 1024;

constexpr mode_t private_file_mode = 0600;

// A fixed set that does not depend on the locale. Vertical tab is not in it, so a line holding
// only that counts as a record.
bool is_ascii_white_space(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string utc_now_millis()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 renders as the epoch itself.
    return platform::time::format_rfc3339_millis(static_cast<platform::time::EpochMillis>(std::max<long long>(0, millis)));
}

// Called after the cut, with the tail as it was found: a 100-byte log whose last line feed is at
// index 79 gives offset 80 and 20 bytes.
void note_repair(const platform::fs::OpenDir& dir, const QueueName& queue, const platform::fs::TornTail& cut)
{
    const TornRecord record{
        .at = utc_now_millis(),
        .offset = cut.offset,
        .bytes = cut.length,
        .healed_by = static_cast<std::uint32_t>(::getpid()),
    };
    auto torn_log = AppendFile::open(dir, torn_log_name(queue));
    if (!torn_log) {
        return;
    }
    // The repair is done once the log is cut; its note is best effort.
    (void)torn_log->write_whole(record.to_json() + "\n");
}

// Reads from `fd` at `offset` into `out` (appended), at most `length` bytes;
// gives how many came (0 at the end).
std::expected<std::size_t, platform::OsError> read_chunk_at(int fd, std::string& out, std::size_t length,
                                                            std::uint64_t offset)
{
    // `out` is grown first so that `pread` can fill it in place, then shrunk to what came; on an
    // error it returns to its old size, leaving earlier bytes intact.
    const std::size_t old_size = out.size();
    out.resize(old_size + length);
    for (;;) {
        // `pread` takes its own offset and leaves the descriptor's position alone. An interrupted
        // call has read nothing, so it is repeated unchanged.
        const ssize_t n = ::pread(fd, out.data() + old_size, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before `resize`, so that nothing later can overwrite `errno`.
            const int error = errno;
            out.resize(old_size);
            return std::unexpected(platform::os_error(error));
        }
        out.resize(old_size + static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string TornRecord::to_json() const
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_string("at", at);
    object.field_u64("offset", offset);
    object.field_u64("bytes", bytes);
    object.field_u32("healed_by", healed_by);
    object.end();
    return out.take();
}

// Writing and reading share this test: `check_record` refuses what it matches, and `split_records`
// and `read_from` pass over it, so a record that was accepted is never skipped on reading.
bool is_blank_record(std::string_view bytes)
{
    return std::ranges::all_of(bytes, is_ascii_white_space);
}

std::expected<platform::UniqueFd, Error> open_lock_file(const platform::fs::OpenDir& dir, const QueueName& queue)
{
    // Whoever could put a link or a folder of theirs here could hold our
    // locks or learn of every append: the folder must be ours alone.
    auto lock_dir = platform::fs::open_private_dir(dir, lock_dir_name, platform::fs::IfMissing::create);
    if (!lock_dir) {
        return std::unexpected(Error::io("create", lock_dir_path(dir.path()), std::move(lock_dir.error())));
    }
    auto file = platform::fs::open_private_file(*lock_dir, lock_name(queue), platform::fs::PrivateOpen::append);
    if (!file) {
        return std::unexpected(Error::io("open", lock_path(dir.path(), queue), std::move(file.error())));
    }
    return std::move(*file);
}

// The lock is taken on the descriptor of `file`, so both move together into the `QueueLock`;
// closing the file earlier would leave the lock without its descriptor.
std::expected<QueueLock, Error> lock_queue(const platform::fs::OpenDir& dir, const QueueName& queue)
{
    auto file = open_lock_file(dir, queue);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto lock = platform::fs::FileLock::lock(file->get());
    if (!lock) {
        return std::unexpected(Error::io("lock", lock_path(dir.path(), queue), std::move(lock.error())));
    }
    return QueueLock(std::move(*file), std::move(*lock));
}

// The blank test comes first, so a lone line feed is reported as empty, not as holding a newline.
std::expected<void, Error> check_record(const QueueName& queue, std::string_view record)
{
    if (is_blank_record(record)) {
        return std::unexpected(Error{Error::BadRecord{queue.text(), "is empty"}});
    }
    // An inner line feed would make one record read back as two.
    if (record.find('\n') != std::string_view::npos) {
        return std::unexpected(Error{Error::BadRecord{queue.text(), "holds a newline"}});
    }
    return {};
}

std::expected<std::uint64_t, Error> write_record(const fs::path& log_path, const AppendFile& log, std::uint64_t end,
                                                 std::string_view record)
{
    std::string line;
    // Record and line feed are joined first so that they go out in one write; the reserve makes
    // room for both at once.
    line.reserve(record.size() + 1);
    line.append(record);
    line += '\n';
    return write_lines(log_path, log, end, line);
}

std::expected<std::uint64_t, Error> write_lines(const fs::path& log_path, const AppendFile& log, std::uint64_t end,
                                                std::string_view lines)
{
    if (auto written = log.write_whole(lines); !written) {
        // No partial record may stay behind; should this cut fail too, the
        // next append's repair removes the rest.
        (void)log.truncate(end);
        return std::unexpected(Error::io("append to", log_path, std::move(written.error())));
    }
    // Correct only if `end` was the log's length at the write, which the lock ensures: at 100, the
    // line "ab" with its line feed ends at 103.
    return end + lines.size();
}

std::expected<std::uint64_t, Error> append_record(const platform::fs::OpenDir& dir, const QueueName& queue,
                                                  std::string_view record)
{
    // Checked before the log is opened, so a refused record neither creates nor repairs a log.
    if (auto checked = check_record(queue, record); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const fs::path path = queue_log_path(dir.path(), queue);
    auto log = AppendFile::open(dir, queue_log_name(queue));
    if (!log) {
        return std::unexpected(Error::io("open", path, std::move(log.error())));
    }
    if (auto healed = heal_torn_tail(dir, queue, path, *log); !healed) {
        return std::unexpected(std::move(healed.error()));
    }
    // Taken after the repair, as the new record must start where the cut left the log.
    auto end = log->size();
    if (!end) {
        return std::unexpected(Error::io("seek", path, std::move(end.error())));
    }
    return write_record(path, *log, *end, record);
}

std::expected<void, Error> heal_torn_tail(const platform::fs::OpenDir& dir, const QueueName& queue,
                                          const fs::path& log_path, const AppendFile& log)
{
    auto tail = log.torn_tail();
    if (!tail) {
        return std::unexpected(Error::io("read", log_path, std::move(tail.error())));
    }
    // The outer layer tells whether the look succeeded, the inner one whether there is a torn
    // tail; without one the log stays untouched.
    if (!*tail) {
        return {};
    }
    if (auto cut = log.truncate((*tail)->offset); !cut) {
        return std::unexpected(Error::io("truncate", log_path, std::move(cut.error())));
    }
    // Noted only once the cut has succeeded, so the torn-tail log does not list a repair that
    // failed.
    note_repair(dir, queue, **tail);
    return {};
}

std::expected<void, Error> write_staged(const platform::fs::OpenDir& dir, std::string_view name,
                                        std::string_view content)
{
    auto written = platform::fs::write_file_atomically_by_step(dir, name, content, private_file_mode);
    if (!written) {
        auto& failure = written.error();
        // The error names the file the failed step was working on: the target for the rename, the
        // staging file for any earlier step.
        if (failure.step == platform::fs::AtomicWriteFailure::Step::rename) {
            return std::unexpected(Error::io("rename onto", dir.shown(name), std::move(failure.error)));
        }
        return std::unexpected(Error::io("write", failure.temporary, std::move(failure.error)));
    }
    return {};
}

std::expected<std::optional<std::string>, Error> read_staged(const platform::fs::OpenDir& dir,
                                                             std::string_view name)
{
    auto bytes = platform::read_regular_file(dir, name);
    if (!bytes) {
        // Only a missing file counts as nothing; other failures, such as missing permission, stay
        // errors.
        if (bytes.error().code == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(Error::io("read", dir.shown(name), std::move(bytes.error())));
    }
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, Error> read_log(const platform::fs::OpenDir& dir, const QueueName& queue)
{
    auto bytes = read_staged(dir, queue_log_name(queue));
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // A missing log and an empty one look the same to the caller.
    return std::move(*bytes).value_or(std::string());
}

// Walks from line feed to line feed. The bytes "a\n\nbc\nd" give the spans (0, 1) and (3, 5), pass
// over the empty line at 2, and leave the tail (6, 1).
SplitLog split_records(std::string_view bytes)
{
    SplitLog split;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = bytes.find('\n', start);
        if (newline == std::string_view::npos) {
            break;
        }
        if (!is_blank_record(bytes.substr(start, newline - start))) {
            split.records.push_back(RecordSpan{start, newline});
        }
        start = newline + 1;
    }
    // When the bytes end in a line feed, or there are none, `start` equals the size and no tail is
    // set.
    if (start < bytes.size()) {
        split.tail = std::pair{start, bytes.size() - start};
    }
    return split;
}

// Checks that `start` is a line boundary within the log, gathers the spans of up to `max` records
// chunk by chunk, then copies them out. Positions inside `data` count from `from`, so each one
// handed back has `from` added.
std::expected<ReadBatch, Error> read_from(const platform::fs::OpenDir& dir, const QueueName& queue,
                                          std::optional<std::uint64_t> start, std::size_t max)
{
    const fs::path path = queue_log_path(dir.path(), queue);
    const std::uint64_t from = start.value_or(0);
    // `O_NOFOLLOW` makes the open fail when the log's name is a symbolic link, which is then
    // reported as a read error.
    const platform::UniqueFd fd(
        ::openat(dir.fd(), queue_log_name(queue).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            return std::unexpected(Error::io("read", path, platform::os_error(errno)));
        }
        // A missing log has length 0, so any later start lies past its end, while starting at 0
        // gives an empty batch.
        if (from > 0) {
            return std::unexpected(Error{Error::PastEnd{queue.text(), from, 0}});
        }
        return ReadBatch{};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(Error::io("read", path, platform::os_error(errno)));
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // A start equal to the length is allowed: it is where a reader that has caught up stands, and
    // it gives an empty batch.
    if (from > length) {
        return std::unexpected(Error{Error::PastEnd{queue.text(), from, length}});
    }
    // The byte before the start must be a line feed. In "ab\ncd\n", 3 passes because byte 2 is
    // one, while 4 is refused because byte 3 is `c`. Position 0 has no byte before it and needs no
    // check.
    if (from > 0) {
        std::string before;
        auto got = read_chunk_at(fd.get(), before, 1, from - 1);
        if (!got) {
            return std::unexpected(Error::io("read", path, std::move(got.error())));
        }
        if (*got == 0) {
            // Cut shorter since we looked.
            return std::unexpected(Error{Error::PastEnd{queue.text(), from, length}});
        }
        if (before[0] != '\n') {
            return std::unexpected(Error{Error::NotBoundary{queue.text(), from}});
        }
    }

    // The bytes from `from` on, read a chunk at a time until one record more
    // than asked for has turned up (then no tail is reported) or the log
    // ends.
    std::string data;
    // Indexes rather than views, because `data` may move in memory as it grows.
    std::vector<RecordSpan> found;
    std::size_t line_start = 0;
    // `line_start` is where the current line begins and `scanned` where the search goes on. They
    // part when a line runs past a chunk, so that its bytes are not searched twice.
    std::size_t scanned = 0;
    bool more_than_asked = false;
    while (!more_than_asked) {
        // `data` holds everything read so far without gaps, so its size gives the next offset.
        // Reading runs until nothing comes rather than to the length seen earlier, so lines
        // appended meanwhile may be included.
        auto got = read_chunk_at(fd.get(), data, read_chunk, from + data.size());
        if (!got) {
            return std::unexpected(Error::io("read", path, std::move(got.error())));
        }
        if (*got == 0) {
            break;
        }
        for (;;) {
            const std::size_t newline = data.find('\n', scanned);
            if (newline == std::string::npos) {
                scanned = data.size();
                break;
            }
            if (!is_blank_record(std::string_view(data).substr(line_start, newline - line_start))) {
                // Tested only when another non-blank record turns up, so blank lines after the
                // last wanted record do not count as more. With `max` 0 the first record found
                // ends the read.
                if (found.size() == max) {
                    more_than_asked = true;
                    break;
                }
                found.push_back(RecordSpan{line_start, newline});
            }
            line_start = newline + 1;
            scanned = line_start;
        }
    }

    ReadBatch batch;
    batch.records.reserve(found.size());
    for (const auto& span : found) {
        batch.records.push_back(
            QueueRecord{data.substr(span.start, span.newline - span.start), from + span.newline + 1});
    }
    // If the read stopped early, `line_start` marks a complete record that was not returned, so it
    // must not pass for a partial one. A full batch followed only by an unterminated line does
    // report it.
    if (!more_than_asked && line_start < data.size()) {
        batch.partial = PartialRecord{from + line_start, data.size() - line_start};
    }
    return batch;
}

}  // namespace message_bus::transport
