#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fs/append_file.hpp"
#include "fs/open_dir.hpp"
#include "os/unique_fd.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"

namespace message_bus::transport {

// The appender of one queue that writes many records over its life, such as
// a run publishing its observations. It keeps the queue's lock file and log
// open between appends, so that an append costs taking the lock, one look
// at the log, the write and releasing the lock, instead of finding, opening
// and reading both files again each time.
//
// Every append still takes the queue's lock for itself alone, so records of
// other appenders, in this process or others, interleave as whole lines. The
// log is checked for a torn tail when it is opened, and again only when it
// has changed since this appender's last write (another appender wrote, or
// a write failed); a log deleted meanwhile is created again, as a first
// append would. Nothing is buffered: each record is in the log when its
// append returns.
//
// Works in the transport directory `dir` as it was opened, whatever becomes
// of its path. Creates nothing until the first append. One thread at a time.
class QueueAppender {
public:
    QueueAppender(platform::fs::OpenDir dir, QueueName queue);

    // Appends one record, as `FileTransport::append` does, and gives the
    // position just past its line feed. Fails with `Io` "create", "open" or
    // "lock" (the lock file) before anything is checked or written; then
    // with `BadRecord` ("is empty", "holds a newline"); then with `Io`
    // "open", "seek", "read", "truncate" or "append to" (the log).
    std::expected<std::uint64_t, Error> append(std::string_view record);

    // Appends `records` in order as one write under one lock, as many
    // appends would but for their cost, and gives the position just past
    // the last. A record that `append` would refuse ends the list: those
    // before it are written, and its error is returned.
    std::expected<std::uint64_t, Error> append_all(std::span<const std::string> records);

private:
    // Opens the log, or looks at the one open, and leaves it ready for a
    // record at `end_`.
    std::expected<void, Error> ready_log();

    platform::fs::OpenDir dir_;
    QueueName queue_;
    std::filesystem::path log_path_;
    std::optional<platform::UniqueFd> lock_file_;
    std::optional<platform::fs::AppendFile> log_;
    std::uint64_t end_ = 0;  // the log's length after this appender's last look or write
};

}  // namespace message_bus::transport
