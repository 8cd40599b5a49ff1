/*
 * Hands notes from senders to the running conversation and reports back what became of them.
 * Taking a note moves its waiter from the queue to `pending_` under a key, and recording,
 * releasing or settling then removes it from there. Since that removal happens under the mutex,
 * just one of the three gets to answer the sender.
 */
#include "engine/note_channel.hpp"

#include "report/note_writer.hpp"

namespace quorvel::engine::notes {

Waiter& Waiter::operator=(Waiter&& other) noexcept
{
    if (this != &other) {
        // The callback held so far is answered before it is replaced, or its sender would never
        // hear back. The self-check keeps a waiter from failing itself.
        answer(Failed{std::string(unanswered_reason)});
        callback_ = std::exchange(other.callback_, nullptr);
    }
    return *this;
}

Waiter::~Waiter()
{
    answer(Failed{std::string(unanswered_reason)});
}

void Waiter::answer(DeliveryReply reply)
{
    // Emptied before the call, so a nested or later `answer`, the destructor's included, finds
    // nothing to run.
    if (auto callback = std::exchange(callback_, nullptr)) {
        callback(std::move(reply));
    }
}

std::shared_ptr<NoteChannel> NoteChannel::create()
{
    // The constructor is private, so `make_shared` cannot reach it. Shared ownership is required
    // because `try_receive` calls `shared_from_this`.
    return std::shared_ptr<NoteChannel>(new NoteChannel());
}

void NoteChannel::send(Note note, std::optional<Waiter> waiter)
{
    std::unique_lock lock(mutex_);
    if (settled_) {
        // Copied under the lock, because the waiter is answered after it is released.
        const std::string reason = *settled_;
        lock.unlock();
        if (waiter) {
            waiter->answer(Failed{reason});
        }
        return;
    }
    queue_.push_back(Queued{std::move(note), next_key_++, std::move(waiter)});
}

void NoteChannel::on_settle(std::function<void(const std::string&)> callback)
{
    std::lock_guard lock(mutex_);
    if (!settled_) {
        on_settle_.push_back(std::move(callback));
    }
}

void NoteChannel::settle(std::string reason)
{
    std::vector<std::function<void(const std::string&)>> callbacks;
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        if (settled_) {
            return;
        }
        // Set in the same locked section that empties both stores, so no note can slip into the
        // queue after it was cleared.
        settled_ = reason;
        callbacks = std::exchange(on_settle_, {});
        for (auto& queued : queue_) {
            if (queued.waiter) {
                waiters.push_back(std::move(*queued.waiter));
            }
        }
        queue_.clear();
        for (auto& [key, waiter] : pending_) {
            if (waiter) {
                waiters.push_back(std::move(*waiter));
            }
        }
        // A note recorded after this finds no key: it is still logged, but its waiter is not
        // answered a second time.
        pending_.clear();
    }
    // Threads in `wait_settled` may wake before the callbacks below have finished.
    settled_signal_.notify_all();
    for (auto& callback : callbacks) {
        callback(reason);
    }
    for (auto& waiter : waiters) {
        waiter.answer(Failed{reason});
    }
}

std::optional<std::string> NoteChannel::settled() const
{
    std::lock_guard lock(mutex_);
    return settled_;
}

std::string NoteChannel::wait_settled() const
{
    std::unique_lock lock(mutex_);
    // The predicate covers a channel that settled earlier as well as spurious wake-ups.
    settled_signal_.wait(lock, [this] { return settled_.has_value(); });
    return *settled_;
}

std::vector<LogEntry> NoteChannel::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

std::optional<ReceivedNote> NoteChannel::try_receive()
{
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    // Done under the same lock as the removal from the queue, so a concurrent `settle` finds the
    // waiter in one place or the other.
    pending_.emplace(queued.key, std::move(queued.waiter));
    return ReceivedNote(std::move(queued.note), shared_from_this(), queued.key);
}

void NoteChannel::record(std::uint64_t key, const Note& note, const DeliveryOutcome& outcome)
{
    std::optional<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(LogEntry{note, outcome});
        if (auto found = pending_.find(key); found != pending_.end()) {
            waiter = std::move(found->second);
            pending_.erase(found);
        }
    }
    if (waiter) {
        waiter->answer(Recorded{outcome});
    }
}

void NoteChannel::forget(std::uint64_t key)
{
    std::optional<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (auto found = pending_.find(key); found != pending_.end()) {
            waiter = std::move(found->second);
            pending_.erase(found);
        }
    }
    // Released here, outside the lock: an unanswered waiter answers itself.
}

// Leaves the source without a channel, so only the new object can release the key.
ReceivedNote::ReceivedNote(ReceivedNote&& other) noexcept
    : note_(std::move(other.note_)), channel_(std::move(other.channel_)), key_(other.key_)
{
}

ReceivedNote::~ReceivedNote()
{
    if (channel_) {
        channel_->forget(key_);
    }
}

void ReceivedNote::record_delivery(DeliveryOutcome outcome) &&
{
    // Emptying the member keeps the destructor from also calling `forget`.
    auto channel = std::move(channel_);
    channel->record(key_, note_, outcome);
}

NoteInbox& NoteInbox::operator=(NoteInbox&& other) noexcept
{
    if (this != &other) {
        // The old channel is settled before it is let go, so its waiting senders get an answer. A
        // moved-from inbox has none.
        if (channel_) {
            channel_->settle("the inbox was dropped without being closed");
        }
        channel_ = std::move(other.channel_);
    }
    return *this;
}

NoteInbox::~NoteInbox()
{
    if (channel_) {
        channel_->settle("the inbox was dropped without being closed");
    }
}

std::string settle_reason(const report::SettleCause& cause)
{
    return report::to_json(cause);
}

void settle_no_conversation(NoteChannel& channel)
{
    channel.settle(settle_reason(report::NoConversation{"the conversation's note inbox was dropped before any turn opened"}));
}

}  // namespace quorvel::engine::notes
