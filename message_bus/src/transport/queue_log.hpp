#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/append_file.hpp"
#include "fs/lock.hpp"
#include "fs/open_dir.hpp"
#include "os/unique_fd.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"

// A queue is an append-only log of records, one per line, in the transport
// directory, which every function here is given open: its files are reached
// through its descriptor, never through its path again. Appenders of one queue, in any process, hold the queue's lock
// while they repair a torn last line and write; readers take no lock and
// treat bytes after the last line feed as not yet written.
namespace message_bus::transport {

// One repair of a torn last line, kept as a line of the queue's torn-tail
// log: when, the length the log was cut back to, how many bytes went, and
// the process that cut them.
struct TornRecord {
    std::string at;  // UTC, YYYY-MM-DDTHH:MM:SS.mmmZ
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint32_t healed_by = 0;

    // The compact JSON object, members in the order above.
    std::string to_json() const;
};

// A record read back: its bytes without the line feed, and the position
// just past that line feed, where a later read may start.
struct QueueRecord {
    std::string bytes;
    std::uint64_t next = 0;

    bool operator==(const QueueRecord&) const = default;
};

// Bytes after the last line feed: a record still being written, or left by
// a writer that died.
struct PartialRecord {
    std::uint64_t position = 0;
    std::uint64_t length = 0;

    bool operator==(const PartialRecord&) const = default;
};

struct ReadBatch {
    std::vector<QueueRecord> records;
    std::optional<PartialRecord> partial;
};

// A queue's lock: the open lock file, locked exclusively. Released when it
// goes.
class QueueLock {
public:
    QueueLock(platform::UniqueFd file, platform::fs::FileLock lock) : file_(std::move(file)), lock_(std::move(lock))
    {
    }

private:
    platform::UniqueFd file_;  // declared first, so the lock is released before the close
    platform::fs::FileLock lock_;
};

// Takes the queue's lock, waiting as long as another holder keeps it; the
// lock file is `.lock/{queue}.lock`. Fails with `Io` "create" (the `.lock`
// directory), "open" or "lock" (the lock file).
std::expected<QueueLock, Error> lock_queue(const platform::fs::OpenDir& dir, const QueueName& queue);

// Opens the queue's lock file without locking it, creating the `.lock`
// directory and the file when missing. Fails with `Io` "create" (also when
// the `.lock` directory is not ours alone, as `open_private_dir` checks) or
// "open".
std::expected<platform::UniqueFd, Error> open_lock_file(const platform::fs::OpenDir& dir, const QueueName& queue);

// Refuses a record that cannot be one line of a queue: `BadRecord` "is
// empty" (ASCII white space only) or "holds a newline".
std::expected<void, Error> check_record(const QueueName& queue, std::string_view record);

// Writes `record` and its line feed with one write at the end of the open
// `log`, which is `end` bytes long, and gives the position past the line
// feed. A failed write is cut back off the log; fails with `Io` "append to".
std::expected<std::uint64_t, Error> write_record(const std::filesystem::path& log_path,
                                                 const platform::fs::AppendFile& log, std::uint64_t end,
                                                 std::string_view record);

// As `write_record`, for `lines` that already end with their line feed.
std::expected<std::uint64_t, Error> write_lines(const std::filesystem::path& log_path,
                                                const platform::fs::AppendFile& log, std::uint64_t end,
                                                std::string_view lines);

// Appends one record to a queue whose lock the caller holds, after
// repairing a torn tail, and gives the position just past its line feed.
// Fails with `BadRecord` ("is empty" for a record of ASCII white space
// only, "holds a newline"), or `Io` "open", "seek", "read", "truncate",
// "append to" (the log). A failed write is cut back off the log.
std::expected<std::uint64_t, Error> append_record(const platform::fs::OpenDir& dir, const QueueName& queue,
                                                  std::string_view record);

// Cuts the open log back to its last line feed when it ends in mid-line,
// and notes the cut in the torn-tail log (a failure to note it is
// ignored). Fails with `Io` "read" or "truncate" (the log).
std::expected<void, Error> heal_torn_tail(const platform::fs::OpenDir& dir, const QueueName& queue,
                                          const std::filesystem::path& log_path, const platform::fs::AppendFile& log);

// Replaces the whole content of the file `name` in `dir` (created 0600)
// through a sibling staging file and a rename, so readers see the old
// content or the new. Fails with `Io` "write" (the staging file) or "rename
// onto" (the target).
std::expected<void, Error> write_staged(const platform::fs::OpenDir& dir, std::string_view name,
                                        std::string_view content);

// The file `name` in `dir`, nothing when it does not exist. A link there is
// not followed. Fails with `Io` "read".
std::expected<std::optional<std::string>, Error> read_staged(const platform::fs::OpenDir& dir,
                                                             std::string_view name);

// The whole log, empty when it does not exist. Fails with `Io` "read".
std::expected<std::string, Error> read_log(const platform::fs::OpenDir& dir, const QueueName& queue);

// Where the records of a log's bytes lie: each record's start and the index
// of its line feed (lines of ASCII white space only are passed over), and
// the unterminated tail as (start, length).
struct RecordSpan {
    std::size_t start = 0;
    std::size_t newline = 0;
};
struct SplitLog {
    std::vector<RecordSpan> records;
    std::optional<std::pair<std::size_t, std::size_t>> tail;
};
SplitLog split_records(std::string_view bytes);

// Up to `max` records from `start` (absent: 0), with the unterminated tail
// when no further record lies beyond those given. A missing log reads as
// empty. Fails with `PastEnd` when `start` lies beyond the log,
// `NotBoundary` when it is not 0 and not just after a line feed, `Io`
// "read".
std::expected<ReadBatch, Error> read_from(const platform::fs::OpenDir& dir, const QueueName& queue,
                                          std::optional<std::uint64_t> start, std::size_t max);

// True when every byte is ASCII white space (tab, line feed, form feed,
// carriage return, space); the empty text included.
bool is_blank_record(std::string_view bytes);

}  // namespace message_bus::transport
