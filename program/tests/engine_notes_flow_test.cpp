/*
 * Drives conversations through a scripted provider while notes arrive on a channel, and checks who
 * receives each note, what the sender hears back and how the channel settles. The provider's
 * callbacks send notes from inside a supervisor or worker call, which fixes the moment of arrival
 * without threads. A test creates a channel, gives the engine an inbox on it, runs the
 * conversation, then compares the provider's recorded requests, the replies and the channel's
 * settled JSON. The last two tests cover how the channel settles when a conversation ends without
 * completing or an engine is released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/note_sections.hpp"
#include "engine/run.hpp"
#include "engine_scripted_provider.hpp"

namespace {

using namespace engine_test;
using quorvel::engine::Engine;
using quorvel::engine::notes::DeliveryReply;
using quorvel::engine::notes::NoteChannel;
using quorvel::engine::notes::NoteInbox;
using quorvel::engine::notes::Waiter;
using quorvel::report::notes::Addressee;
using quorvel::report::notes::DeliveryParty;
using quorvel::report::notes::Note;

// Collects the replies the channel sends to note senders.
struct Replies {
    std::vector<DeliveryReply> received;
    Waiter waiter()
    {
        // The callback holds this object's address, so the Replies must stay alive and must not be
        // moved while a reply can still arrive.
        return Waiter([this](DeliveryReply reply) { received.push_back(std::move(reply)); });
    }
};

// The first answer says done, but a note for the supervisor came in during that call, so the
// answer is not acted on. The supervisor is asked again with the note, its second answer continues
// the run, and a third call ends it.
TEST(NotesInConversation, NoteDuringSupervisorPhaseAsksTheSupervisorAgain)
{
    auto channel = NoteChannel::create();
    Replies replies;
    ScriptedProvider provider;
    provider.on_supervise = [&](const auto&, auto) {
        // The current request is already recorded when this callback runs, so a size of 1 means
        // the first call.
        if (provider.supervisor_requests.size() == 1) {
            // Sent while the first request is being answered: that request can't contain the note,
            // and the next one must.
            channel->send(Note{Addressee::both, "use the staging database", "staging is untouched"}, replies.waiter());
            report::JudgeDecision decision;
            decision.judge = "a";
            // Each call leaves one decision under its own judge name, so the order a, b can be
            // checked in the merged turn.
            provider.pending_decisions = {decision};
        } else if (provider.supervisor_requests.size() == 2) {
            report::JudgeDecision decision;
            decision.judge = "b";
            provider.pending_decisions = {decision};
        }
        // Calls one and three say done and call two continues. Losing the second ask would end the
        // run at once with a single request.
        return provider.supervisor_requests.size() == 2 ? continue_with("now test it") : done_because("enough");
    };
    RecordingObserver observer;
    auto run_plan = plan();
    run_plan.conversation.user->done_when = "tests pass";
    Engine engine(run_plan.session, run_plan.max_turns, run_plan.settle_on_noop, provider, NoteInbox(channel));
    const auto outcome = engine::converse(engine, run_plan.conversation, true, observer.observer());
    ASSERT_TRUE(outcome.has_value());

    // Turn 1: one supervisor phase with two calls.
    EXPECT_EQ(std::count(observer.seen.begin(), observer.seen.end(), "turn_opened:1:user"), 1);
    // Two requests belong to turn 1 and the third completes the run. This has to be an ASSERT
    // because the lines below index into the vector.
    ASSERT_EQ(provider.supervisor_requests.size(), 3u);
    EXPECT_EQ(provider.supervisor_requests[0].turn, 1u);
    EXPECT_EQ(provider.supervisor_requests[1].turn, 1u);
    EXPECT_TRUE(provider.supervisor_requests[0].notes.empty());
    ASSERT_EQ(provider.supervisor_requests[1].notes.size(), 1u);
    EXPECT_EQ(provider.supervisor_requests[1].notes[0].delivered_to, DeliveryParty::supervisor);
    // "tests pass" is 10 characters and the two newlines make 12, so this checks that the
    // criterion opens the section and a blank line follows. An absent section becomes an empty
    // string and fails the comparison instead of throwing.
    EXPECT_EQ(provider.supervisor_requests[1].criteria_section.value_or("").substr(0, 12), "tests pass\n\n");
    // Both calls' panel decisions land in one judged turn.
    const auto judged = *engine.judged_turns.read();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].turn, 1u);
    ASSERT_EQ(judged[0].decisions.size(), 2u);
    EXPECT_EQ(judged[0].decisions[1].judge, "b");
    // The next user message carries the notes section; the observation does not.
    const auto& transcript = provider.supervisor_transcripts[2];
    // The message before the transcript's last entry is the one the supervisor's second answer
    // produced.
    const auto& next = transcript[transcript.size() - 2];
    EXPECT_EQ(next.role, report::Role::user);
    EXPECT_TRUE(next.content.starts_with("## Notes delivered to you during this run\n\n"));
    EXPECT_TRUE(next.content.ends_with("\n\nnow test it"));
    ASSERT_EQ(replies.received.size(), 1u);
    // A note addressed to both still gets one reply, and here it names the supervisor as the
    // receiving party.
    EXPECT_EQ(replies.received[0],
              DeliveryReply(engine::notes::Recorded{engine::notes::Delivered{DeliveryParty::supervisor}}));
    // The conversation settled the channel with its completion.
    EXPECT_EQ(channel->settled(), R"({"conversation_completed":{"completion_reason":"enough"}})");
}

// The reverse order of answers: the first call would continue, the repeated call completes. The
// completion wins, "stale" is discarded, and the sender learns the reason the note was not
// delivered.
TEST(NotesInConversation, NoteBeforeACompletionIsNotDeliveredAndThePhaseSumsItsUsage)
{
    auto channel = NoteChannel::create();
    Replies replies;
    ScriptedProvider provider;
    provider.on_supervise = [&](const auto&, auto) {
        if (provider.supervisor_requests.size() == 1) {
            channel->send(Note{Addressee::supervisor, "ship it", std::nullopt}, replies.waiter());
            auto answer = continue_with("stale");
            // The discarded answer still costs tokens. 3 from this call and 4 from the next give
            // 7, and the second figure, absent here, becomes 1.
            answer.usage = usage(3);
            return answer;
        }
        auto answer = done_because("all done");
        answer.usage = usage(4, 1);
        return answer;
    };
    // Starts empty, so the comparison below also fails if no matching turn-closed observation
    // arrives.
    std::optional<report::Usage> supervisor_usage;
    const engine::RunObserver observer = [&](const report::Observation& observation) {
        const auto* closed = std::get_if<report::ObservationTurnClosed>(&observation);
        // The supervisor speaks in the user role, so this filter leaves the worker's closing turns
        // out.
        if (closed && closed->role == report::Role::user && closed->usage) {
            supervisor_usage = *closed->usage;
        }
        // Returning false lets the run go on; true would stop it early.
        return false;
    };
    auto run_plan = plan();
    Engine engine(run_plan.session, run_plan.max_turns, run_plan.settle_on_noop, provider, NoteInbox(channel));
    const auto outcome = engine::converse(engine, run_plan.conversation, true, observer);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->completion_reason, "all done");
    // The supervisor already answered completion: the note changed nothing.
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received[0], DeliveryReply(engine::notes::Recorded{engine::notes::NotDelivered{"all done"}}));
    // The supervisor's turn closes with both calls' usage, which the
    // conversation's totals hold as well.
    EXPECT_EQ(supervisor_usage, usage(7, 1));
    EXPECT_EQ(outcome->usage, usage(7, 1));
}

TEST(NotesInConversation, NotesAtTurnStartFollowTheSupervisorMessage)
{
    auto channel = NoteChannel::create();
    Replies replies;
    ScriptedProvider provider;
    provider.on_supervise = [&](const auto&, auto) {
        if (provider.supervisor_requests.size() == 1) {
            return continue_with("go on");
        }
        return done_because("ok");
    };
    provider.on_respond = [&](provider::Transcript transcript, auto) {
        if (provider.respond_calls == 1) {
            // Queued while the worker runs, after the supervisor was not yet asked:
            // taken after the turn and handed to the worker without the supervisor.
            channel->send(Note{Addressee::worker, "also fix the docs", std::nullopt}, replies.waiter());
        }
        // The text includes the transcript's length, so replies differ as the conversation grows.
        return reply("turn " + std::to_string(transcript.size()));
    };
    auto run_plan = plan();
    Engine engine(run_plan.session, run_plan.max_turns, run_plan.settle_on_noop, provider, NoteInbox(channel));
    const auto outcome = engine::converse(engine, run_plan.conversation, false, engine::observer::noop);
    ASSERT_TRUE(outcome.has_value());
    // Late notes skip the supervisor: the second turn follows directly.
    ASSERT_GE(outcome->transcript.size(), 4u);
    EXPECT_EQ(outcome->transcript[2].role, report::Role::user);
    EXPECT_TRUE(outcome->transcript[2].content.starts_with("## Notes delivered to you during this run"));
    EXPECT_EQ(outcome->transcript[3].role, report::Role::assistant);
    EXPECT_EQ(provider.supervisor_requests.size(), 2u);
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received[0], DeliveryReply(engine::notes::Recorded{engine::notes::Delivered{DeliveryParty::worker}}));
}

// Neither ending has a completion decision, so the channel must settle with a member_settled
// outcome that says why.
TEST(NotesInConversation, ConversationEndSettlesTheInbox)
{
    struct Case {
        std::string name;
        std::function<void(ScriptedProvider&)> script;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"cap reached", [](ScriptedProvider&) {},
         R"({"member_settled":{"outcome":"the conversation ended without a completion decision"}})"},
        {"worker failed",
         [](ScriptedProvider& p) {
             p.on_respond = [](auto, auto) -> provider::Result<AgentReply> {
                 // The quotes in the message test JSON escaping: the expected raw string holds a
                 // literal backslash before each of them.
                 return std::unexpected(ProviderError::invalid("no \"task\""));
             };
         },
         R"({"member_settled":{"outcome":"the conversation failed: invalid input: no \"task\""}})"},
    };
    for (const auto& test : cases) {
        auto channel = NoteChannel::create();
        ScriptedProvider provider;
        test.script(provider);
        auto run_plan = plan(1);
        {
            // The inner block destroys the engine before the channel is read. The expected text is
            // still the conversation's own reason, so releasing the engine must not replace it
            // with the dropped-inbox message.
            Engine engine(run_plan.session, run_plan.max_turns, run_plan.settle_on_noop, provider, NoteInbox(channel));
            (void)engine::converse(engine, run_plan.conversation, false, engine::observer::noop);
        }
        EXPECT_EQ(channel->settled(), test.reason) << test.name;
    }
}

// No conversation runs here; the inbox settles purely because the engine goes out of scope.
TEST(EngineRelease, SettlesAnInboxItStillHolds)
{
    ScriptedProvider provider;
    for (const bool started : {false, true}) {
        auto channel = NoteChannel::create();
        {
            Engine engine("quorvel", 8, true, provider, NoteInbox(channel));
            // Set by hand to stand for a conversation that has begun. The flag decides between
            // member_settled and no_conversation as the settled form.
            engine.conversation_started = started;
        }
        EXPECT_EQ(channel->settled(),
                  started ? R"({"member_settled":{"outcome":"the conversation's note inbox was dropped"}})"
                          : R"({"no_conversation":{"reason":"the conversation's note inbox was dropped before any turn opened"}})");
    }
}

}  // namespace
