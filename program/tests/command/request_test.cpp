/*
 * Fixes the exact text of the requests sent to a provider program. The results are compared as
 * strings and not as parsed JSON, so member order, number format and the absence of a member all
 * count. The operations share one transcript and its JSON, and with_messages puts the parts before
 * and after around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/request.hpp"

namespace {

using namespace quorvel;
using command::EvidenceContext;
using command::Request;

// Must be changed together with messages_json below, which is its written form. The first message
// has no events and so gets no events member; the event's index is not set here but is written as
// 0.
const std::vector<report::Message> transcript = {
    {report::Role::user, "write it", {}},
    {report::Role::assistant, "done", {report::ToolEvent{.kind = "tool_call", .name = "Write"}}},
};
constexpr std::string_view messages_json =
    R"("messages":[{"role":"user","content":"write it"},)"
    R"({"role":"assistant","content":"done","events":[{"kind":"tool_call","name":"Write","index":0}]}])";

// By default the messages are the last member and the brace closes the request. A caller with more
// members passes them with a leading comma and their own closing brace.
std::string with_messages(std::string_view before, std::string_view after = "}")
{
    return std::string(before) + std::string(messages_json) + std::string(after);
}

TEST(CommandRequest, EachOperationWritesItsMembersInOrderAndLeavesOutWhatIsAbsent)
{
    const skill::SkillRef default_skill{"agent", ".", "Be brief."};
    // The outcome is not set, and the request then reports the turn as taken.
    provider::SupervisorRequest bare;
    bare.task = "the task";
    bare.persona = "a lead";
    bare.worktree = "/w";
    bare.skill_session = "s-skill";

    provider::SupervisorRequest full = bare;
    full.criteria_section = "tests pass";
    full.notes = {report::notes::DeliveredNote{
        report::notes::Note{report::notes::Addressee::both, "mind the docs", "docs updated"},
        report::notes::DeliveryParty::worker}};
    full.outcome = report::TurnLost{"rate_limit", "claude"};

    // The worktree comes first in this type, while provider::EvidenceContext, used in the next
    // test, has it last. Mixing them up in a braced list is easy.
    const command::EvidenceContext evidence{"/w", {"h1.jsonl"}, {"/w/plan.md"}};

    struct Case {
        std::string name;
        Request request;
        std::string expected;
    };
    // The session and the evidence come after the messages, the other members before them. In a
    // supervisor request the skill's session goes out as history_name, apart from the supervisor's
    // own session, and the criteria section becomes done_when. A judge request is numeric when it
    // has a scale and boolean when it has none; the bound 1 is written as 1.0.
    const std::vector<Case> cases = {
        {"respond without a configured skill or session",
         command::RespondRequest{default_skill, transcript, std::nullopt},
         with_messages(R"({"op":"respond","skill":{"name":"agent","path":".","instructions":"Be brief."},)")},
        {"respond with a session", command::RespondRequest{default_skill, transcript, "s-skill"},
         with_messages(R"({"op":"respond","skill":{"name":"agent","path":".","instructions":"Be brief."},)",
                       R"(,"session":"s-skill"})")},
        {"user", command::UserRequest{"a curious user", transcript, "s-user"},
         with_messages(R"({"op":"user","persona":"a curious user",)", R"(,"session":"s-user"})")},
        {"supervisor without notes or criterion",
         command::SupervisorRequest{bare, transcript, std::nullopt},
         with_messages(R"({"op":"supervisor","task":"the task","persona":"a lead","worktree":"/w",)"
                       R"("history_name":"s-skill","turn":{"outcome":"taken"},)")},
        {"supervisor with notes, criterion, a lost turn and a session",
         command::SupervisorRequest{full, transcript, "s-user"},
         with_messages(R"({"op":"supervisor","task":"the task","persona":"a lead","done_when":"tests pass",)"
                       R"("worktree":"/w","history_name":"s-skill","notes":[{"note":{"addressee":"both",)"
                       R"("text":"mind the docs","criterion":"docs updated"},"delivered_to":"worker"}],)"
                       R"("turn":{"outcome":"lost","cause":"rate_limit","harness":"claude"},)",
                       R"(,"session":"s-user"})")},
        {"boolean judge without evidence", command::JudgeRequest{"it works", std::nullopt, transcript, std::nullopt},
         with_messages(R"({"op":"judge","kind":"boolean","criterion":"it works",)")},
        {"numeric judge with evidence",
         command::JudgeRequest{"readable", provider::Scale{1, 2.5}, transcript, evidence},
         with_messages(R"({"op":"judge","kind":"numeric","criterion":"readable","min":1.0,"max":2.5,)",
                       R"(,"evidence":{"worktree":"/w","history_files":["h1.jsonl"],"artifacts":["/w/plan.md"]}})")},
        {"assess", command::AssessRequest{"what is left?", transcript},
         with_messages(R"({"op":"assess","prompt":"what is left?",)")},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(command::serialize(test.request), test.expected) << test.name;
    }
}

// A worktree or a single artifact is enough for evidence to be sent. Once it is sent,
// history_files is written even when empty, while an absent worktree and an empty artifact list
// are left out.
TEST(CommandRequest, EvidenceIsSentOnlyWhenThereIsSomeAndArtifactsResolveAgainstTheWorktree)
{
    struct Case {
        std::string name;
        provider::EvidenceContext given;
        std::optional<EvidenceContext> sent;
        std::string json;  // empty: nothing sent
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, std::nullopt, ""},
        {"a worktree alone", {{}, {}, "/w"}, EvidenceContext{"/w", {}, {}}, R"({"worktree":"/w","history_files":[]})"},
        {"relative and absolute artifacts under a worktree",
         {{"h.jsonl"}, {"notes/plan.md", "/etc/design.md"}, "/w"},
         EvidenceContext{"/w", {"h.jsonl"}, {"/w/notes/plan.md", "/etc/design.md"}},
         R"({"worktree":"/w","history_files":["h.jsonl"],"artifacts":["/w/notes/plan.md","/etc/design.md"]})"},
        {"a relative artifact without a worktree stays as given",
         {{}, {"plan.md"}, std::nullopt},
         EvidenceContext{std::nullopt, {}, {"plan.md"}},
         R"({"history_files":[],"artifacts":["plan.md"]})"},
    };
    for (const auto& test : cases) {
        // The converted value and its JSON are checked apart, so a failure shows whether the
        // resolving or the writing went wrong.
        const auto sent = command::request_evidence(test.given);
        EXPECT_EQ(sent, test.sent) << test.name;
        if (sent) {
            EXPECT_EQ(report::to_json(*sent), test.json) << test.name;
        }
    }
}

// JSON has no way to write an infinity, so the lower bound becomes null and the request stays
// valid JSON. The upper bound 1e300 is huge but finite and is written as a number. An empty
// transcript is still sent as an empty list.
TEST(CommandRequest, ScaleBoundsThatAreNotFiniteAreWrittenAsNull)
{
    const command::JudgeRequest request{"x", provider::Scale{-std::numeric_limits<double>::infinity(), 1e300},
                                        {}, std::nullopt};
    EXPECT_EQ(command::serialize(request),
              R"({"op":"judge","kind":"numeric","criterion":"x","min":null,"max":1e+300,"messages":[]})");
}

}  // namespace
