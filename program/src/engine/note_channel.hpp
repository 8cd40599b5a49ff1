#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "report/note.hpp"
#include "report/settle_cause.hpp"

namespace quorvel::engine::notes {

using report::notes::Addressee;
using report::notes::DeliveredNote;
using report::notes::DeliveryParty;
using report::notes::Note;

// What the receiving side made of a note it took.
struct Taken {
    bool operator==(const Taken&) const = default;
};
struct Delivered {
    DeliveryParty party = DeliveryParty::worker;
    bool operator==(const Delivered&) const = default;
};
struct NotDelivered {
    std::string reason;
    bool operator==(const NotDelivered&) const = default;
};
using DeliveryOutcome = std::variant<Taken, Delivered, NotDelivered>;

// What a note's sender learns, exactly once.
struct Recorded {
    DeliveryOutcome outcome;
    bool operator==(const Recorded&) const = default;
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
using DeliveryReply = std::variant<Recorded, Failed>;

// The reply a waiter gets when it is dropped without having been answered.
inline constexpr std::string_view unanswered_reason = "the receiver took the message and let it go without answering";

// A one-shot callback attached to a queued note. Released without having
// been called, it is called with `Failed` and `unanswered_reason`, so a
// sender always hears back exactly once.
class Waiter {
public:
    explicit Waiter(std::function<void(DeliveryReply)> callback) : callback_(std::move(callback)) {}
    Waiter(Waiter&& other) noexcept : callback_(std::exchange(other.callback_, nullptr)) {}
    Waiter& operator=(Waiter&& other) noexcept;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Calls the callback with `reply`; later calls do nothing.
    void answer(DeliveryReply reply);

private:
    std::function<void(DeliveryReply)> callback_;
};

// One recorded delivery.
struct LogEntry {
    Note note;
    DeliveryOutcome outcome;
    bool operator==(const LogEntry&) const = default;
};

class ReceivedNote;

// Carries notes for the worker, the supervisor or both into a running
// conversation from any thread. One mutex guards every member; waiters and
// settle callbacks run with it released, so they may call back in.
class NoteChannel : public std::enable_shared_from_this<NoteChannel> {
public:
    static std::shared_ptr<NoteChannel> create();

    // Queues `note` with an optional waiter. After the channel settled the
    // note is not queued and the waiter is answered `Failed` with the settle
    // reason at once.
    void send(Note note, std::optional<Waiter> waiter = std::nullopt);

    // Registers a callback run once with the settle reason. After the
    // channel settled it is dropped without being run.
    void on_settle(std::function<void(const std::string&)> callback);

    // Settles the channel with `reason` unless it settled before (the first
    // reason wins): queued and taken-but-unrecorded notes are answered
    // `Failed` with the reason after the settle callbacks ran.
    void settle(std::string reason);

    // The settle reason, or none while the channel is open.
    std::optional<std::string> settled() const;

    // Blocks until the channel settles; returns the reason.
    std::string wait_settled() const;

    // Every recorded delivery so far, in recording order.
    std::vector<LogEntry> log() const;

    // Takes the oldest queued note; none when the queue is empty.
    std::optional<ReceivedNote> try_receive();

private:
    friend class ReceivedNote;
    NoteChannel() = default;

    struct Queued {
        Note note;
        std::uint64_t key;
        std::optional<Waiter> waiter;
    };

    void record(std::uint64_t key, const Note& note, const DeliveryOutcome& outcome);
    void forget(std::uint64_t key);

    mutable std::mutex mutex_;
    mutable std::condition_variable settled_signal_;
    std::deque<Queued> queue_;
    std::map<std::uint64_t, std::optional<Waiter>> pending_;
    std::vector<LogEntry> log_;
    std::vector<std::function<void(const std::string&)>> on_settle_;
    std::optional<std::string> settled_;
    std::uint64_t next_key_ = 0;
};

// A note taken from the queue. Consumed by `record_delivery`; released
// without it, the note's waiter is answered `Failed` with
// `unanswered_reason`.
class ReceivedNote {
public:
    ReceivedNote(ReceivedNote&& other) noexcept;
    ReceivedNote& operator=(ReceivedNote&&) = delete;
    ReceivedNote(const ReceivedNote&) = delete;
    ReceivedNote& operator=(const ReceivedNote&) = delete;
    ~ReceivedNote();

    const Note& note() const { return note_; }

    // Logs `outcome` for this note and answers its waiter with `Recorded`.
    // The log entry is kept even after the channel settled.
    void record_delivery(DeliveryOutcome outcome) &&;

private:
    friend class NoteChannel;
    ReceivedNote(Note note, std::shared_ptr<NoteChannel> channel, std::uint64_t key)
        : note_(std::move(note)), channel_(std::move(channel)), key_(key)
    {
    }

    Note note_;
    std::shared_ptr<NoteChannel> channel_;
    std::uint64_t key_;
};

// The receiving end of a channel, held by the engine. Released, it settles
// the channel with "the inbox was dropped without being closed" (which
// changes nothing when it settled before).
class NoteInbox {
public:
    explicit NoteInbox(std::shared_ptr<NoteChannel> channel) : channel_(std::move(channel)) {}
    NoteInbox(NoteInbox&& other) noexcept = default;
    NoteInbox& operator=(NoteInbox&& other) noexcept;
    NoteInbox(const NoteInbox&) = delete;
    NoteInbox& operator=(const NoteInbox&) = delete;
    ~NoteInbox();

    NoteChannel& channel() const { return *channel_; }

private:
    std::shared_ptr<NoteChannel> channel_;
};

// The reason text of a settle cause: its compact JSON form, such as
// {"member_settled":{"outcome":"…"}}.
std::string settle_reason(const report::SettleCause& cause);

// Settles `channel` as having seen no conversation at all.
void settle_no_conversation(NoteChannel& channel);

}  // namespace quorvel::engine::notes
