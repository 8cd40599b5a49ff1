#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fs/open_dir.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"
#include "transport/queue_log.hpp"
#include "transport/snapshot.hpp"

namespace message_bus::transport {

// How long a wait may last; large enough for "as good as forever".
struct Timeout {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    static Timeout from(std::chrono::milliseconds span);
};

// How a wait ended: with the time run out (the snapshot unchanged), or with
// the changed snapshot.
struct WaitOutcome {
    bool timed_out = false;
    Snapshot snapshot;
};

// The journal: named queues of records, per-consumer cursors into them, and
// small named documents. Every operation gives its result or an `Error`.
class Transport {
public:
    // What runs inside a locked section, with the view that holds the lock.
    using Action = std::function<std::expected<void, Error>(const Transport&)>;

    virtual ~Transport() = default;

    // Appends one record under the queue's lock; gives the position just
    // past it.
    virtual std::expected<std::uint64_t, Error> append(const QueueName& queue, std::string_view record) const = 0;
    // Up to `max` records from `from` (absent: the start).
    virtual std::expected<ReadBatch, Error> read(const QueueName& queue, std::optional<std::uint64_t> from,
                                                 std::size_t max) const = 0;
    // The consumer's committed position, if any.
    virtual std::expected<std::optional<std::uint64_t>, Error> cursor(const QueueName& queue,
                                                                      std::string_view consumer) const = 0;
    // Commits `position` (a record boundary) as the consumer's cursor.
    virtual std::expected<void, Error> commit(const QueueName& queue, std::string_view consumer,
                                              std::uint64_t position) const = 0;
    // Runs `action` while holding the queue's lock, across processes.
    virtual std::expected<void, Error> locked(const QueueName& queue, const Action& action) const = 0;
    // The queue's files at this moment.
    virtual std::expected<Snapshot, Error> snapshot(const QueueName& queue) const = 0;
    // Polls until the queue's snapshot differs from `since` or `timeout`
    // has passed.
    virtual std::expected<WaitOutcome, Error> wait(const QueueName& queue, const Snapshot& since,
                                                   Timeout timeout) const = 0;
    // The document's bytes; nothing when it was never written. Documents
    // share one name space: `queue` plays no part.
    virtual std::expected<std::optional<std::string>, Error> read_document(const QueueName& queue,
                                                                           const DocumentName& name) const = 0;
    // Replaces the document whole.
    virtual std::expected<void, Error> write_document(const QueueName& queue, const DocumentName& name,
                                                      std::string_view bytes) const = 0;
};

// The transport on one directory, which holds every file of the journal
// (lock files in its `.lock` subdirectory). Holds the directory open, and
// every operation finds its files by name relative to it, so a rename of
// the directory or of a folder above it, and whatever is put in its place,
// changes nothing for the transport; copies share the one directory, and
// other processes on the same directory see one journal.
class FileTransport final : public Transport {
public:
    // Opens the transport on `dir`, creating it and its missing parents
    // (0700). Fails with `Io` "create", also when `dir` is not this user's
    // alone as `platform::fs::open_private_dir` checks a folder of ours
    // (root's when no one else may write it): whoever else may write into
    // it could swap any file of the journal.
    static std::expected<FileTransport, Error> open(const std::filesystem::path& dir);

    // The transport on `dir`, a directory opened and checked by the caller.
    static FileTransport adopt(platform::fs::OpenDir dir) { return FileTransport(std::move(dir)); }

    const platform::fs::OpenDir& directory() const { return directory_; }

    std::expected<std::uint64_t, Error> append(const QueueName& queue, std::string_view record) const override;
    std::expected<ReadBatch, Error> read(const QueueName& queue, std::optional<std::uint64_t> from,
                                         std::size_t max) const override;
    std::expected<std::optional<std::uint64_t>, Error> cursor(const QueueName& queue,
                                                              std::string_view consumer) const override;
    std::expected<void, Error> commit(const QueueName& queue, std::string_view consumer,
                                      std::uint64_t position) const override;
    // Takes the lock, repairs a torn tail of an existing log (never creating
    // one), then runs `action` once with a view that holds the lock. The
    // lock is released before this returns, whatever happened.
    std::expected<void, Error> locked(const QueueName& queue, const Action& action) const override;
    std::expected<Snapshot, Error> snapshot(const QueueName& queue) const override;
    std::expected<WaitOutcome, Error> wait(const QueueName& queue, const Snapshot& since,
                                           Timeout timeout) const override;
    std::expected<std::optional<std::string>, Error> read_document(const QueueName& queue,
                                                                   const DocumentName& name) const override;
    std::expected<void, Error> write_document(const QueueName& queue, const DocumentName& name,
                                              std::string_view bytes) const override;

    // Deletes the queue's log, when there is one; its lock, torn-tail log
    // and cursors stay. Fails with the OS error.
    std::expected<void, platform::OsError> remove_log(const QueueName& queue) const;

private:
    friend class LockedTransport;
    explicit FileTransport(platform::fs::OpenDir dir) : directory_(std::move(dir)) {}

    platform::fs::OpenDir directory_;
};

// The view an action of a locked section works through: it knows which
// queues' locks it holds, so appends and locked sections on those go ahead
// without locking again (which would wait on ourselves forever). Lives
// only while its action runs.
class LockedTransport final : public Transport {
public:
    LockedTransport(platform::fs::OpenDir dir, std::set<std::string> held)
        : files_(std::move(dir)), held_(std::move(held))
    {
    }

    std::expected<std::uint64_t, Error> append(const QueueName& queue, std::string_view record) const override;
    std::expected<ReadBatch, Error> read(const QueueName& queue, std::optional<std::uint64_t> from,
                                         std::size_t max) const override;
    std::expected<std::optional<std::uint64_t>, Error> cursor(const QueueName& queue,
                                                              std::string_view consumer) const override;
    std::expected<void, Error> commit(const QueueName& queue, std::string_view consumer,
                                      std::uint64_t position) const override;
    // A held queue runs `action` at once with this view; another takes its
    // lock (without a repair) for a view that holds both.
    std::expected<void, Error> locked(const QueueName& queue, const Action& action) const override;
    std::expected<Snapshot, Error> snapshot(const QueueName& queue) const override;
    std::expected<WaitOutcome, Error> wait(const QueueName& queue, const Snapshot& since,
                                           Timeout timeout) const override;
    std::expected<std::optional<std::string>, Error> read_document(const QueueName& queue,
                                                                   const DocumentName& name) const override;
    std::expected<void, Error> write_document(const QueueName& queue, const DocumentName& name,
                                              std::string_view bytes) const override;

private:
    FileTransport files_;
    std::set<std::string> held_;
};

// How often a wait looks at the queue's files.
inline constexpr std::chrono::milliseconds poll_interval{20};

// Takes snapshots of `queue` through `transport` until one differs from
// `since` (the first is compared before any sleep) or `timeout` has passed,
// sleeping `poll_interval` (or what is left) in between on this thread. A
// timeout too long to reckon waits for a change. Fails with the snapshot's
// error.
std::expected<WaitOutcome, Error> poll_until_changed(const Transport& transport, const QueueName& queue,
                                                     const Snapshot& since, Timeout timeout);

}  // namespace message_bus::transport
