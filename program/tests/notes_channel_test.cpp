/*
 * Exercises a note channel in which a sender can attach a callback to a note and hears one answer:
 * recorded once the receiver reports delivery, or failed when the note is dropped or the channel
 * settles. The single-threaded tests collect the answers in one ordered list, so they pin their
 * order as well as their number. The threaded tests race eight senders against one receiver and
 * block a thread until the channel settles. Settling is final: the first reason stays, and a later
 * send is failed with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/note_channel.hpp"
#include "report/settle_cause.hpp"

namespace {

using namespace quorvel::engine::notes;
using quorvel::report::notes::Addressee;

Note worker_note(std::string text)
{
    return Note{Addressee::worker, std::move(text), std::nullopt};
}

// Collects replies and settle callbacks in the order they happen.
struct Events {
    // Appended to without a lock, so use this only where sending, recording and settling all run
    // on one thread.
    std::vector<std::string> seen;
    // The callback holds `this`, so an Events must stay in place until each waiter made from it
    // has been answered. The tests declare it after the channel, so it is destroyed first, and
    // they settle the channel before returning.
    Waiter waiter(std::string name)
    {
        return Waiter([this, name](DeliveryReply reply) {
            if (const auto* failed = std::get_if<Failed>(&reply)) {
                seen.push_back(name + " failed: " + failed->reason);
            } else {
                seen.push_back(name + " recorded");
            }
        });
    }
};

TEST(NoteChannel, SettlingFailsQueuedAndTakenNotesAfterTheCallbacks)
{
    auto channel = NoteChannel::create();
    Events events;
    channel->on_settle([&](const std::string& reason) { events.seen.push_back("settled: " + reason); });
    channel->send(worker_note("taken"), events.waiter("taken"));
    channel->send(worker_note("first"), events.waiter("first"));
    channel->send(worker_note("second"), events.waiter("second"));
    // Takes the oldest note, "taken", and leaves "first" and "second" queued, so the settle below
    // meets both kinds of unanswered note.
    auto taken = channel->try_receive();
    ASSERT_TRUE(taken);

    channel->settle("over");
    // The settle callback runs first, then the queued notes fail in sending order. The note
    // already taken comes last although it was sent first.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"settled: over", "first failed: over", "second failed: over",
                                                     "taken failed: over"}));

    // A second settle changes nothing and answers nobody again.
    channel->settle("again");
    EXPECT_EQ(channel->settled(), "over");
    // Recording a note taken before settling is logged; its waiter already heard.
    std::move(*taken).record_delivery(Taken{});
    // Still four entries: neither the second settle nor the late record produced another answer.
    EXPECT_EQ(events.seen.size(), 4u);
    ASSERT_EQ(channel->log().size(), 1u);
    EXPECT_EQ(channel->log()[0].note.text, "taken");
    EXPECT_FALSE(channel->try_receive());
}

TEST(NoteChannel, EachSenderHearsBackExactlyOnce)
{
    auto channel = NoteChannel::create();
    Events events;
    channel->send(worker_note("recorded"), events.waiter("recorded"));
    channel->send(worker_note("dropped"), events.waiter("dropped"));
    std::move(*channel->try_receive()).record_delivery(Delivered{DeliveryParty::worker});
    {
        // The note is destroyed at the closing brace without being recorded, and that answers its
        // waiter. Without the inner block it would still be held at the settle below and fail with
        // "done" instead of `unanswered_reason`.
        auto dropped = channel->try_receive();
    }
    channel->settle("done");
    // A send after settling is not queued; its waiter is failed right away with the stored reason.
    channel->send(worker_note("late"), events.waiter("late"));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"recorded recorded",
                                                     "dropped failed: " + std::string(unanswered_reason),
                                                     "late failed: done"}));
}

TEST(NoteChannel, DroppedInboxSettlesWithItsOwnReason)
{
    auto channel = NoteChannel::create();
    {
        NoteInbox inbox(channel);
    }
    EXPECT_EQ(channel->settled(), "the inbox was dropped without being closed");
}

TEST(NoteChannel, SettleReasonIsTheCompactCause)
{
    // The expected texts are raw strings, so their `\"` and `\n` are two-character JSON escapes,
    // while the cause holds a real quote and a real newline.
    const std::vector<std::pair<quorvel::report::SettleCause, std::string>> cases = {
        {quorvel::report::MemberSettled{"the conversation ended without a completion decision"},
         R"({"member_settled":{"outcome":"the conversation ended without a completion decision"}})"},
        {quorvel::report::ConversationCompleted{"all \"done\"\n"},
         R"({"conversation_completed":{"completion_reason":"all \"done\"\n"}})"},
        {quorvel::report::NoConversation{"none"}, R"({"no_conversation":{"reason":"none"}})"},
    };
    for (const auto& [cause, text] : cases) {
        EXPECT_EQ(settle_reason(cause), text);
    }
}

TEST(NoteChannel, ManySendersOneReceiver)
{
    constexpr int senders = 8;
    constexpr int per_sender = 200;
    auto channel = NoteChannel::create();
    std::mutex replies_mutex;
    // Multisets keep duplicates, so a note answered twice would push the summed sizes above the
    // number sent.
    std::multiset<std::string> recorded;
    std::multiset<std::string> failed;

    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < per_sender; ++i) {
                const std::string text = std::to_string(s) + "/" + std::to_string(i);
                channel->send(worker_note(text), Waiter([&, text](DeliveryReply reply) {
                                  std::lock_guard lock(replies_mutex);
                                  (std::holds_alternative<Recorded>(reply) ? recorded : failed).insert(text);
                              }));
            }
        });
    }
    std::thread receiver([&] {
        // Take notes while senders run, then settle: every note is answered
        // once, either recorded by the receiver or failed by the settle.
        int taken = 0;
        // Stops after 8 * 200 / 2 = 800 notes. An empty queue is no reason to stop, because the
        // senders may just not have caught up, so the loop yields and tries again.
        while (taken < senders * per_sender / 2) {
            if (auto note = channel->try_receive()) {
                std::move(*note).record_delivery(Taken{});
                ++taken;
            } else {
                std::this_thread::yield();
            }
        }
    });
    receiver.join();
    for (auto& thread : threads) {
        thread.join();
    }
    // Senders and receiver have been joined, so the other 800 notes are all queued by now and are
    // failed here.
    channel->settle("stopped");

    // Locked only after settling, since the waiters that settle runs take the same mutex.
    std::lock_guard lock(replies_mutex);
    EXPECT_EQ(recorded.size() + failed.size(), static_cast<std::size_t>(senders * per_sender));
    std::set<std::string> distinct(recorded.begin(), recorded.end());
    distinct.insert(failed.begin(), failed.end());
    // With 1600 answers in total and 1600 distinct texts, no note was lost and none was answered
    // twice.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(senders * per_sender));
    EXPECT_EQ(channel->log().size(), recorded.size());
    // Notes from one sender are taken in the order it sent them.
    std::vector<int> last(senders, -1);
    for (const auto& entry : channel->log()) {
        const auto slash = entry.note.text.find('/');
        const int sender = std::stoi(entry.note.text.substr(0, slash));
        const int index = std::stoi(entry.note.text.substr(slash + 1));
        // For "3/17" the sender is 3 and the index 17. Starting `last` at -1 lets index 0 pass.
        EXPECT_GT(index, last[static_cast<std::size_t>(sender)]);
        last[static_cast<std::size_t>(sender)] = index;
    }
}

TEST(NoteChannel, WaitSettledWakesOnSettle)
{
    auto channel = NoteChannel::create();
    std::string reason;
    std::thread waiter([&] { reason = channel->wait_settled(); });
    // This may run before or after the other thread begins to wait; the reason has to arrive
    // either way. `reason` is read only after the join, because the other thread writes it.
    channel->settle("finished");
    waiter.join();
    EXPECT_EQ(reason, "finished");
}

}  // namespace
