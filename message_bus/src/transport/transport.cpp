/*
 * Carries out the journal's operations on one open directory, either locking a queue for each
 * append or working inside a section that already holds its lock. FileTransport hands a locked
 * action a LockedTransport, which remembers the names of the held queues and skips the lock for
 * those. Nesting into another queue builds a further view with one more name. Both classes wait
 * through one polling loop, which calls back into their own snapshot, and the locked view passes
 * reads, cursors and documents on to a FileTransport it owns.
 */
#include "transport/transport.hpp"

#include <cerrno>
#include <thread>

#include "fs/append_file.hpp"
#include "fs/private_dir.hpp"
#include "transport/cursor.hpp"

namespace message_bus::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appends one record, holding the queue's lock only for this append.
std::expected<std::uint64_t, Error> append_locking(const platform::fs::OpenDir& dir, const QueueName& queue,
                                                   std::string_view record)
{
    // Has to stay a named local: it lives until append_record has returned, so the whole append
    // runs under the lock.
    auto lock = lock_queue(dir, queue);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    return append_record(dir, queue, record);
}

// The deadline `timeout` from now; none when it lies beyond what the clock
// can hold.
std::optional<Clock::time_point> deadline_after(Timeout timeout)
{
    using std::chrono::nanoseconds;
    const Clock::time_point now = Clock::now();
    // The timeout is compared in whole seconds with the room left on the clock, so the sum below
    // cannot overflow as long as nanoseconds stays under one second. With 100.4 s of room,
    // max_seconds is 100: 99 s and 999999999 ns still fit, while 100 s gives no deadline.
    const auto room = Clock::time_point::max() - now;
    const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    if (timeout.seconds >= static_cast<std::uint64_t>(max_seconds)) {
        return std::nullopt;
    }
    return now + std::chrono::seconds(static_cast<std::int64_t>(timeout.seconds)) + nanoseconds(timeout.nanoseconds);
}

}  // namespace

Timeout Timeout::from(std::chrono::milliseconds span)
{
    // A negative count would become an enormous wait once cast to unsigned, so it counts as no
    // wait at all.
    if (span.count() <= 0) {
        return Timeout{};
    }
    // The split keeps nanoseconds below one second: 1500 ms gives 1 and 500000000.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
    return Timeout{static_cast<std::uint64_t>(whole.count()), static_cast<std::uint32_t>(rest.count())};
}

std::expected<WaitOutcome, Error> poll_until_changed(const Transport& transport, const QueueName& queue,
                                                     const Snapshot& since, Timeout timeout)
{
    // Reckoned once, before the loop, so the time spent taking snapshots counts against the
    // timeout too.
    const auto deadline = deadline_after(timeout);
    for (;;) {
        auto current = transport.snapshot(queue);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        // The change is tested before the deadline. A zero timeout therefore still gets one look,
        // and a change found after the time ran out is reported as a change.
        if (*current != since) {
            return WaitOutcome{false, std::move(*current)};
        }
        auto pause = Clock::duration(poll_interval);
        if (deadline) {
            const Clock::time_point now = Clock::now();
            if (now >= *deadline) {
                return WaitOutcome{true, std::move(*current)};
            }
            // With 5 ms left the pause is 5 ms instead of 20, and the loop then takes one last
            // snapshot before it gives up.
            pause = std::min(pause, *deadline - now);
        }
        std::this_thread::sleep_for(pause);
    }
}

// The file transport.

std::expected<FileTransport, Error> FileTransport::open(const fs::path& dir)
{
    auto made = platform::fs::open_private_dir(dir, {}, platform::fs::IfMissing::create);
    if (!made) {
        return std::unexpected(Error::io("create", dir, std::move(made.error())));
    }
    return FileTransport(std::move(*made));
}

std::expected<std::uint64_t, Error> FileTransport::append(const QueueName& queue, std::string_view record) const
{
    return append_locking(directory_, queue, record);
}

std::expected<ReadBatch, Error> FileTransport::read(const QueueName& queue, std::optional<std::uint64_t> from,
                                                    std::size_t max) const
{
    return read_from(directory_, queue, from, max);
}

std::expected<std::optional<std::uint64_t>, Error> FileTransport::cursor(const QueueName& queue,
                                                                         std::string_view consumer) const
{
    return read_cursor(directory_, queue, consumer);
}

std::expected<void, Error> FileTransport::commit(const QueueName& queue, std::string_view consumer,
                                                 std::uint64_t position) const
{
    return commit_cursor(directory_, queue, consumer, position);
}

std::expected<void, Error> FileTransport::locked(const QueueName& queue, const Action& action) const
{
    // Declared first so that it is released last: the repair and the action both run while it is
    // held.
    auto lock = lock_queue(directory_, queue);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    const fs::path log_path = queue_log_path(directory_.path(), queue);
    auto log = platform::fs::AppendFile::open_existing(directory_, queue_log_name(queue));
    // ENOENT only means that the queue has no log yet. There is nothing to repair then, and the
    // action still runs; another error ends the section before it.
    if (!log && log.error().code != ENOENT) {
        return std::unexpected(Error::io("open", log_path, std::move(log.error())));
    }
    if (log) {
        // A failed repair also ends the section, so the action does not run on a log whose tail
        // could not be mended.
        if (auto healed = heal_torn_tail(directory_, queue, log_path, *log); !healed) {
            return std::unexpected(std::move(healed.error()));
        }
    }
    // The view starts with this one queue as held. It is gone when this method returns, so an
    // action must not keep a reference to it.
    const LockedTransport view(directory_, {queue.text()});
    return action(view);
}

std::expected<Snapshot, Error> FileTransport::snapshot(const QueueName& queue) const
{
    return take_snapshot(directory_, queue);
}

std::expected<WaitOutcome, Error> FileTransport::wait(const QueueName& queue, const Snapshot& since,
                                                      Timeout timeout) const
{
    return poll_until_changed(*this, queue, since, timeout);
}

std::expected<std::optional<std::string>, Error> FileTransport::read_document(const QueueName&,
                                                                              const DocumentName& name) const
{
    return read_staged(directory_, name.text());
}

std::expected<void, Error> FileTransport::write_document(const QueueName&, const DocumentName& name,
                                                         std::string_view bytes) const
{
    // No queue lock is taken here. Callers that read a document, change it and write it back must
    // agree on one queue and do all of it inside that queue's locked section, or one change can
    // overwrite another.
    return write_staged(directory_, name.text(), bytes);
}

std::expected<void, platform::OsError> FileTransport::remove_log(const QueueName& queue) const
{
    auto removed = directory_.remove(queue_log_name(queue));
    // A log that is already gone counts as removed, so a second call succeeds as well.
    if (!removed && removed.error().code != ENOENT) {
        return removed;
    }
    return {};
}

// The locked view.

std::expected<std::uint64_t, Error> LockedTransport::append(const QueueName& queue, std::string_view record) const
{
    // Held queues are recognised by their text. Another queue takes its own lock, for this one
    // record only.
    if (held_.contains(queue.text())) {
        return append_record(files_.directory(), queue, record);
    }
    return append_locking(files_.directory(), queue, record);
}

std::expected<ReadBatch, Error> LockedTransport::read(const QueueName& queue, std::optional<std::uint64_t> from,
                                                      std::size_t max) const
{
    return files_.read(queue, from, max);
}

std::expected<std::optional<std::uint64_t>, Error> LockedTransport::cursor(const QueueName& queue,
                                                                           std::string_view consumer) const
{
    return files_.cursor(queue, consumer);
}

std::expected<void, Error> LockedTransport::commit(const QueueName& queue, std::string_view consumer,
                                                   std::uint64_t position) const
{
    return files_.commit(queue, consumer, position);
}

std::expected<void, Error> LockedTransport::locked(const QueueName& queue, const Action& action) const
{
    if (held_.contains(queue.text())) {
        return action(*this);
    }
    // This waits while the outer locks stay held. Processes that nest sections over the same
    // queues must take them in the same order, or each can end up waiting for the other.
    auto lock = lock_queue(files_.directory(), queue);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    // The new name goes into a copy, because this view lives on after the inner action and by then
    // holds only its old locks. Going from q into other, the inner view holds both and this one
    // still only q.
    std::set<std::string> held = held_;
    held.insert(queue.text());
    const LockedTransport view(files_.directory(), std::move(held));
    return action(view);
}

std::expected<Snapshot, Error> LockedTransport::snapshot(const QueueName& queue) const
{
    return files_.snapshot(queue);
}

std::expected<WaitOutcome, Error> LockedTransport::wait(const QueueName& queue, const Snapshot& since,
                                                        Timeout timeout) const
{
    // The locks in held_ stay taken during the whole wait, so an append by another process that
    // needs one of them cannot be what ends it.
    return poll_until_changed(*this, queue, since, timeout);
}

std::expected<std::optional<std::string>, Error> LockedTransport::read_document(const QueueName& queue,
                                                                                const DocumentName& name) const
{
    return files_.read_document(queue, name);
}

std::expected<void, Error> LockedTransport::write_document(const QueueName& queue, const DocumentName& name,
                                                           std::string_view bytes) const
{
    return files_.write_document(queue, name, bytes);
}

}  // namespace message_bus::transport
