/*
 * Appends records to one queue's log under the queue's lock, keeping the lock file and the log
 * open between calls. `append` hands its record to `append_all`, which locks, checks the records,
 * has `ready_log` prepare the log and writes the lines in one go. `end_` links the calls:
 * `ready_log` measures it, a successful write advances it, and the next look compares it with the
 * log's size. `ready_log` may cut the log, so it must run with the lock held.
 */
#include "transport/queue_appender.hpp"

#include "fs/lock.hpp"
#include "transport/queue_log.hpp"

namespace message_bus::transport {

// `log_path_` is built from the members, not the moved-from parameters; this relies on `dir_` and
// `queue_` being declared before it.
QueueAppender::QueueAppender(platform::fs::OpenDir dir, QueueName queue)
    : dir_(std::move(dir)), queue_(std::move(queue)), log_path_(queue_log_path(dir_.path(), queue_))
{
}

std::expected<std::uint64_t, Error> QueueAppender::append(std::string_view record)
{
    const std::string one(record);
    return append_all(std::span<const std::string>(&one, 1));
}

std::expected<std::uint64_t, Error> QueueAppender::append_all(std::span<const std::string> records)
{
    if (!lock_file_) {
        auto file = open_lock_file(dir_, queue_);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        lock_file_ = std::move(*file);
    }
    // Held until the function returns, so the look at the log, any repair and the write are one
    // step to other appenders.
    auto lock = platform::fs::FileLock::lock(lock_file_->get());
    if (!lock) {
        return std::unexpected(Error::io("lock", lock_path(dir_.path(), queue_), std::move(lock.error())));
    }
    // Kept rather than returned at once, so that the records before the bad one are still written.
    // For "a", "", "b" only "a" is written, and "b" is not looked at.
    std::optional<Error> refused;
    std::string lines;
    for (const std::string& record : records) {
        if (auto checked = check_record(queue_, record); !checked) {
            refused = std::move(checked.error());
            break;
        }
        lines += record;
        lines += '\n';
    }
    if (!lines.empty()) {
        if (auto ready = ready_log(); !ready) {
            return std::unexpected(std::move(ready.error()));
        }
        // On failure `end_` keeps its old value, so leftover bytes make the sizes differ and the
        // next append repairs the log.
        auto end = write_lines(log_path_, *log_, end_, lines);
        if (!end) {
            return std::unexpected(std::move(end.error()));
        }
        end_ = *end;
    }
    if (refused) {
        return std::unexpected(std::move(*refused));
    }
    return end_;
}

std::expected<void, Error> QueueAppender::ready_log()
{
    if (log_) {
        auto state = log_->state();
        if (!state) {
            return std::unexpected(Error::io("seek", log_path_, std::move(state.error())));
        }
        // With `end_` at 120 and 30 bytes added by another appender, 150 differs from 120, so the
        // tail is checked and the log measured again.
        if (state->linked && state->size == end_) {
            return {};
        }
        if (!state->linked) {
            // Deleted under us (a later run of the session retires this
            // queue's log): start a new one, as a first append would.
            log_.reset();
        }
    }
    if (!log_) {
        auto log = platform::fs::AppendFile::open(dir_, queue_log_name(queue_));
        if (!log) {
            return std::unexpected(Error::io("open", log_path_, std::move(log.error())));
        }
        log_ = std::move(*log);
    }
    // Just opened, or grown or cut by someone else since our last write.
    if (auto healed = heal_torn_tail(dir_, queue_, log_path_, *log_); !healed) {
        return std::unexpected(std::move(healed.error()));
    }
    // Measured after the repair, which may have shortened the log.
    auto size = log_->size();
    if (!size) {
        return std::unexpected(Error::io("seek", log_path_, std::move(size.error())));
    }
    end_ = *size;
    return {};
}

}  // namespace message_bus::transport
