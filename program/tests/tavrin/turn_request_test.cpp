/*
 * Checks how a TurnRequest becomes the argument list of a command, and how history labels and
 * history names are built for it. The tests compare whole argument vectors, so a moved, missing or
 * extra argument fails as surely as a wrong value. Labels come from history_labels, are stored on
 * the request, and reach the command line when invocation_args turns each pair into a
 * --history-label option.
 */
#include <gtest/gtest.h>

#include "tavrin/turn_request.hpp"

namespace quorvel::tavrin {
namespace {

using Args = std::vector<std::string>;

TEST(TavrinInvocation, AgentRequestRendersTheFixedOrder)
{
    const auto labels = history_labels(std::nullopt, std::nullopt, LabelRole::worker, 1);
    TurnRequest first = TurnRequest::agent("be brief", "/work", std::nullopt, std::nullopt, false, "hello");
    first.history_labels = labels;

    // The session text is passed twice because it surfaces in two places, as --history-name before
    // the labels and as --session after them.
    TurnRequest continued = TurnRequest::agent("be brief", "/work", "s-skill", "s-skill", true, "next");
    continued.history_labels = labels;

    struct Row {
        std::string name;
        TurnRequest request;
        Args expected;
    } rows[] = {
        {"first turn, no session",
         first,
         {"run", "--format", "json", "--compact", "--events", "--history", "--system", "be brief", "--cwd", "/work",
          "--prompt-file", "-", "--history-label", "role=worker", "--history-label", "turn=1"}},
        {"streamed turn continuing a session",
         continued,
         {"run", "--format", "json", "--compact", "--events", "--history", "--system", "be brief", "--cwd", "/work",
          "--prompt-file", "-", "--stream", "--history-name", "s-skill", "--history-label", "role=worker",
          "--history-label", "turn=1", "--session", "s-skill"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(invocation_args(row.request), row.expected) << row.name;
    }
}

TEST(TavrinInvocation, ListsKeepTheirOrderAndModeComesLast)
{
    // This request skips the agent factory, so --events, --system and --cwd are absent from the
    // expected list.
    TurnRequest request;
    request.config_files = {"/d/defaults.toml", "judge.toml"};
    request.mock_harness = {"claude", "codex"};
    request.control = true;
    request.mode = PermissionMode::bypass;

    EXPECT_EQ(invocation_args(request),
              (Args{"run", "--format", "json", "--compact", "--history", "--config", "/d/defaults.toml", "--config",
                    "judge.toml", "--mock-harness", "claude", "--mock-harness", "codex", "--prompt-file", "-",
                    "--control", "--mode", "bypass"}));

    // Clearing the optional must drop the flag as well as its value.
    request.mode.reset();
    const Args without_mode = invocation_args(request);
    EXPECT_EQ(std::count(without_mode.begin(), without_mode.end(), "--mode"), 0);
}

TEST(TavrinInvocation, JudgeSideLabelsNameTheJudgeFirst)
{
    const provider::HistorySession session{"s", std::nullopt};
    TurnRequest request;
    request.history_labels = history_labels(session, std::nullopt, LabelRole::judge, 3);
    const Args args = invocation_args(request);
    // Four labels at two arguments each make the last eight. This slice works because the request
    // sets nothing that is rendered after the labels, such as a session or a mode.
    const Args tail(args.end() - 8, args.end());
    EXPECT_EQ(tail, (Args{"--history-label", "judge=tavrin", "--history-label", "role=judge", "--history-label",
                          "session=s", "--history-label", "turn=3"}));

    EXPECT_EQ(history_labels(session, "strict", LabelRole::supervisor, 2),
              (HistoryLabels{{"judge", "strict"}, {"role", "supervisor"}, {"session", "s"}, {"turn", "2"}}));
    // The name "strict" is given here too, but a worker without a session gets no judge label.
    EXPECT_EQ(history_labels(std::nullopt, "strict", LabelRole::worker, 2),
              (HistoryLabels{{"role", "worker"}, {"turn", "2"}}));
}

TEST(TavrinInvocation, HistoryNamesJoinTheirPartsWithDashes)
{
    EXPECT_EQ(join_dash("x", std::nullopt), "x");
    EXPECT_EQ(join_dash("x", "2"), "x-2");
    EXPECT_EQ(party_history_name({"s", std::nullopt}, Party::assess), "s-assess");
    // The second part goes after the party, not next to the first: "lbl" and "s" give
    // "lbl-judge-s".
    EXPECT_EQ(party_history_name({"lbl", "s"}, Party::judge), "lbl-judge-s");
    EXPECT_EQ(party_history_name({"run", std::nullopt}, Party::user), "run-user");
}

}  // namespace
}  // namespace quorvel::tavrin
