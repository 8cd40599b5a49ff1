/*
 * Runs TavrinProvider against a fake tavrin program and checks both sides of the exchange: the
 * arguments and prompt the child received, and the reply, warnings and records the provider gives
 * back. A test first sets the fake's output, exit code and standard error, by call number where
 * calls differ, then takes a turn and inspects that call. Call numbers start at 1 and go on for
 * the whole test, so a retry or a second ask uses up a number. The fixture shares the fake, the
 * changed environment and the list of warnings with the providers it makes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_tavrin.hpp"
#include "process/process.hpp"
#include "scoped_env.hpp"
#include "tavrin/tavrin_provider.hpp"

using test_support::ScopedEnv;
namespace quorvel::tavrin {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using quorvel::report::Message;
using quorvel::report::Role;
using tavrin_test::answer;
using tavrin_test::FakeTavrin;
using tavrin_test::Value;
using Args = std::vector<std::string>;

// The last two parts come back in the expected arguments as `--cwd /work` and `--system "be
// brief"`.
const skill::SkillRef skill_ref{"agent", "/work", "be brief"};

std::vector<Message> transcript(std::initializer_list<std::pair<Role, const char*>> messages)
{
    std::vector<Message> list;
    for (const auto& [role, content] : messages) {
        list.push_back(Message{role, content, {}});
    }
    return list;
}

std::string event_line(const std::string& kind, std::uint64_t index)
{
    return tavrin_test::text(Value{{"type", "event"}, {"event", Value{{"kind", kind}, {"index", index}}}}) + "\n";
}

// Its one event is named "read", whereas the lines of event_line have no name, so a test can tell
// whether a reply took its events from the report or from the stream.
std::string result_line(const std::string& text)
{
    auto result = tavrin_test::result("claude");
    result["text"] = text;
    result["events"] = Value::array({Value{{"kind", "tool_call"}, {"name", "read"}, {"index", 0}}});
    return tavrin_test::text(Value{{"type", "result"}, {"report", tavrin_test::report(Value::array({result}))}}) +
           "\n";
}

class TavrinProviderTest : public ::testing::Test {
protected:
    // Sends the provider's state below the fake's directory, away from the user's own. The
    // supervisor and evidence tests look there for the judge defaults file.
    TavrinProviderTest() { env_.set("LOCALAPPDATA", (fake_.dir().path() / "state").string()); }

    // A provider running the fake, with `adjust` applied to its settings.
    TavrinProvider make(const std::function<void(TavrinSettings&)>& adjust = nullptr)
    {
        TavrinSettings settings;
        settings.bin = fake_.bin();
        if (adjust) {
            adjust(settings);
        }
        // The warning function holds `this`, so a provider made here must not outlive the fixture.
        return TavrinProvider(std::move(settings), [this](std::string_view line) { warnings_.emplace_back(line); });
    }

    FakeTavrin fake_;
    // Declared after the fake and therefore destroyed before it: the variable that points into the
    // fake's directory is put back first.
    ScopedEnv env_;
    std::vector<std::string> warnings_;
};

// With a session name, just the newest user message goes to the child: of three messages, standard
// input gets "again" alone.
TEST_F(TavrinProviderTest, ACollectedAgentTurnSendsTheNewestUserMessageOfItsSession)
{
    auto provider = make([](auto& s) { s.mock_harness = {"claude"}; });
    // Supplies the `session=run` label. Without it the runs have no such label, as the next test
    // shows.
    provider.set_history_session(provider::HistorySession{"run", std::nullopt});
    fake_.reply(answer("hello back", Value{{"usage", Value{{"input_tokens", 3}}}}));
    const auto messages = transcript({{Role::user, "hi"}, {Role::assistant, "yes?"}, {Role::user, "again"}});

    std::vector<std::string> seen;
    // Answering false lets the turn go on; true would stop it.
    auto reply = provider.respond_observed(skill_ref, messages, "run-skill", [&](const provider::ActionEvent& e) {
        seen.push_back(e.kind);
        return false;
    });
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message, "hello back");
    EXPECT_EQ(reply->usage->input_tokens, 3u);
    EXPECT_EQ(fake_.stdin_text(1), "again");
    // The turn label counts user messages, "hi" and "again", which gives 2. `--session` comes
    // last, and other tests rely on that when they cut arguments from the end.
    EXPECT_EQ(fake_.args(1),
              (Args{"run", "--format", "json", "--compact", "--events", "--history", "--system", "be brief",
                    "--mock-harness", "claude", "--cwd", "/work", "--prompt-file", "-", "--history-name", "run-skill",
                    "--history-label", "role=worker", "--history-label", "session=run", "--history-label", "turn=2",
                    "--session", "run-skill"}));
    EXPECT_TRUE(warnings_.empty());

    const auto records = provider.session_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].role, quorvel::report::TelemetryRole::agent);
    EXPECT_EQ(records[0].ran, "claude");
    const auto processes = provider.spawned_processes();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].op, "respond");
    EXPECT_EQ(processes[0].program, fake_.bin());
}

// A harness that can't resume a session would see just the newest message. The provider therefore
// runs the turn a second time without `--session` and puts the whole conversation into the prompt.
TEST_F(TavrinProviderTest, AHarnessWithoutSessionsGetsTheWholeTranscriptOnce)
{
    auto provider = make();
    auto refusing = tavrin_test::result("codex");
    refusing["failure_kind"] = "session_not_found";
    refusing["error"] = "harness `codex` does not support --session: it exposes no session id headlessly";
    // Replies are set by call number because the one respond below starts the fake twice: call 1
    // refuses, call 2 answers.
    fake_.reply(1, tavrin_test::text(tavrin_test::report(Value::array({refusing}))));
    fake_.reply(2, answer("inlined"));
    const auto messages = transcript({{Role::user, "hi"}, {Role::assistant, "yes?"}, {Role::user, "again"}});

    auto reply = provider.respond(skill_ref, messages, "s");
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message, "inlined");
    ASSERT_EQ(fake_.calls(), 2);
    EXPECT_EQ(warnings_, (std::vector<std::string>{"quorvel: warning \u2014 the agent harness does not support "
                                                   "--session; retrying without it (re-inlining the transcript)"}));
    const Args second = fake_.args(2);
    EXPECT_EQ(std::count(second.begin(), second.end(), "--session"), 0);
    // The history arguments survive the retry, so the run is still filed under "s". There is no
    // session label because no history session was set.
    EXPECT_EQ(Args(second.end() - 6, second.end()),
              (Args{"--history-name", "s", "--history-label", "role=worker", "--history-label", "turn=2"}));
    // Both the earlier turns and an instruction to write just the next reply are needed here, as
    // the child has no memory of the conversation.
    EXPECT_EQ(fake_.stdin_text(2),
              "Conversation so far (most recent last):\nUser: hi\nAssistant: yes?\nUser: again\n\nWrite only the "
              "assistant's next reply, following your system instructions. Output the reply text and nothing else.");
    EXPECT_EQ(provider.session_records().size(), 2u) << "the refused run is recorded too";

    // A second refusal is the turn's error.
    fake_.reply(4, tavrin_test::text(tavrin_test::report(Value::array({refusing}))));
    // Both replies must be in place before the call, since a single turn may run the fake twice.
    fake_.reply(3, tavrin_test::text(tavrin_test::report(Value::array({refusing}))));
    auto failed = provider.respond(skill_ref, messages, "s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ProviderErrorKind::other);
}

// For a collected run the report is what counts: exit code 3 with a readable report is still an
// answer. Exit code and standard error are used just when the output holds no report at all.
TEST_F(TavrinProviderTest, CollectedRunsUseAReadableReportWhateverTheExitCode)
{
    auto provider = make();
    fake_.reply(1, answer("fine"));
    fake_.exit_code(1, 3);
    auto reply = provider.respond(skill_ref, transcript({{Role::user, "go"}}), std::nullopt);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->message, "fine");

    const std::string said = "  no harness selected\n";
    // With empty output the message is built from the exit code, followed by standard error if
    // that shows anything once cleaned; a direction mark and a colour reset do not. With output of
    // the wrong shape the message is about the shape, and "no harness selected" is not quoted even
    // though the child wrote it.
    const struct {
        std::string name;
        std::string output;
        int exit;
        std::string stderr_text;
        ProviderError error;
    } rows[] = {
        {"no report, non-zero exit", "", 3, said,
         ProviderError::with_kind("respond", "tavrin exited with exit code: 3: no harness selected",
                                  ProviderErrorKind::protocol)},
        {"no report, and a standard error that shows nothing", "", 3, "\u202E\n\x1B[0m\n",
         ProviderError::with_kind("respond", "tavrin exited with exit code: 3", ProviderErrorKind::protocol)},
        {"an array for a report", "[]", 0, said,
         ProviderError::with_kind("respond",
                                  "tavrin report had an unreadable shape: invalid length 0, expected struct RunReport "
                                  "with 21 elements; got: []",
                                  ProviderErrorKind::protocol)},
    };
    // Call 1 was used above, so the rows take calls 2 to 4.
    int call = 1;
    for (const auto& row : rows) {
        ++call;
        fake_.reply(call, row.output);
        fake_.exit_code(call, row.exit);
        fake_.stderr_text(call, row.stderr_text);
        auto failed = provider.respond(skill_ref, transcript({{Role::user, "go"}}), std::nullopt);
        ASSERT_FALSE(failed) << row.name;
        EXPECT_EQ(failed.error(), row.error) << row.name;
    }
    // The one record comes from call 1; the three failed rows add nothing.
    EXPECT_EQ(provider.session_records().size(), 1u) << "unreadable reports are not recorded";
}

// While streaming, events go to the caller from the event lines, but the finished reply is built
// from the report in the last line. The two lists may differ, and here they do.
TEST_F(TavrinProviderTest, StreamedEventsReachTheCallerAsTheyComeAndTheReplyComesFromTheReport)
{
    auto provider = make([](auto& s) { s.stream = true; });
    // The extra newline makes a blank line between two events, which must not end or break the
    // stream. No call number is given because both turns of this test use the same output.
    fake_.reply(event_line("reasoning", 0) + "\n" + event_line("tool_call", 1) + result_line("streamed"));
    std::vector<std::string> seen;
    auto reply = provider.respond_observed(skill_ref, transcript({{Role::user, "go"}}), std::nullopt,
                                           [&](const provider::ActionEvent& event) {
                                               seen.push_back(event.kind);
                                               return false;
                                           });
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(seen, (std::vector<std::string>{"reasoning", "tool_call"}));
    EXPECT_EQ(reply->message, "streamed");
    // Two events were streamed and the report holds one. Joining the two sources would give more
    // than one here.
    ASSERT_EQ(reply->events.size(), 1u);
    EXPECT_EQ(reply->events[0].name, "read") << "the reply's events are the report's";
    const Args args = fake_.args(1);
    EXPECT_NE(std::find(args.begin(), args.end(), "--stream"), args.end());

    // Tool events only reach a caller that asked for them.
    std::vector<std::string> tools;
    ASSERT_TRUE(provider.respond_with_events(skill_ref, transcript({{Role::user, "go"}}), std::nullopt,
                                             [&](const quorvel::report::ToolEvent& event) {
                                                 tools.push_back(event.kind);
                                                 return false;
                                             }));
    EXPECT_EQ(tools, (std::vector<std::string>{"tool_call"}));
}

// Stricter than a collected run: a streamed turn fails on a non-zero exit even when its result
// line arrived whole and reads well.
TEST_F(TavrinProviderTest, AStreamedRunIsRejectedOnANonZeroExitYetRecorded)
{
    auto provider = make([](auto& s) { s.stream = true; });
    fake_.reply(1, result_line("late"));
    fake_.exit_code(1, 2);
    fake_.stderr_text(1, "harness crashed\n");
    auto reply = provider.respond(skill_ref, transcript({{Role::user, "go"}}), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ProviderError::with_kind("respond", "tavrin exited with exit code: 2: harness crashed",
                                                      ProviderErrorKind::protocol));
    // The caller got an error, but the report was readable and the harness did run, so the session
    // is recorded all the same.
    EXPECT_EQ(provider.session_records().size(), 1u);

    // No result line this time. The stream's own error then leads the message, and what tavrin
    // wrote on standard error is added behind it.
    fake_.reply(2, event_line("tool_call", 0));
    fake_.stderr_text(2, "lost the harness\n");
    reply = provider.respond(skill_ref, transcript({{Role::user, "go"}}), std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              ProviderError::with_kind("respond",
                                       "the streamed provider ended without a terminal "
                                       "`{\"type\":\"result\",\"report\":{…}}` line; tavrin stderr: lost the harness",
                                       ProviderErrorKind::protocol));
}

// A callback that answers true ends the turn early and without an error. What was seen so far
// becomes the reply.
TEST_F(TavrinProviderTest, AStopKeepsTheEventsSoFarAndEndsTheChild)
{
    auto provider = make([](auto& s) { s.stream = true; });
    fake_.reply(1, event_line("tool_call", 0) + event_line("tool_result", 1) + event_line("tool_call", 2));
    // Keeps the child alive for a minute after its last line, so the turn returns soon just if the
    // provider ends it. With `exec` the sleep replaces the shell, so that ending the child ends
    // the sleep too and does not leave it behind with the pipes open.
    fake_.then(1, "exec sleep 60");
    int seen = 0;
    // True on the second event. The third is written by the child but must not be counted.
    auto reply = provider.respond_observed(skill_ref, transcript({{Role::user, "go"}}), std::nullopt,
                                           [&](const provider::ActionEvent&) { return ++seen == 2; });
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(seen, 2);
    // Message and usage come from a report, and the stream was left before one arrived; the events
    // come from the stream instead.
    EXPECT_EQ(reply->message, "");
    EXPECT_FALSE(reply->usage);
    ASSERT_EQ(reply->events.size(), 2u);
    EXPECT_EQ(reply->events[1].kind, "tool_result");
    // A record is made from a report, so a stopped turn leaves none.
    EXPECT_TRUE(provider.session_records().empty());
}

// The turns still succeed when control was asked for but can't be had. The warning comes on each
// of the two turns, not once for the provider.
TEST_F(TavrinProviderTest, TurnControlIsWarnedAboutOnEverySessionTurn)
{
    auto provider = make([](auto& s) { s.control = true; });
    fake_.reply(answer("ok"));
    for (int turn = 0; turn < 2; ++turn) {
        ASSERT_TRUE(provider.respond(skill_ref, transcript({{Role::user, "go"}}), "s"));
    }
    const std::string warning = "quorvel: warning \u2014 no out-of-band turn control for this run's agent side: "
                                "tavrin's turn-control socket is a unix domain socket, which this platform does not "
                                "provide";
    EXPECT_EQ(warnings_, (std::vector<std::string>{warning, warning}));
    // The state tells a caller why control is missing, and on the agent's side alone: the
    // supervisor's state stays the default one.
    EXPECT_EQ(provider.agent_control(), provider::ControlState{provider::ControlUnavailable{
                                            std::string(control_unavailable_reason)}});
    EXPECT_EQ(provider.supervisor_control(), provider::ControlState{});
    const Args args = fake_.args(1);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--control"), args.end()) << "agent runs never ask for control";
}

// Follows a supervisor turn through a refused session, then checks what the provider keeps for its
// caller: session records with the judge's posture, tool events waiting to be taken, and one judge
// run. The end of the test shows which of this a reset clears.
TEST_F(TavrinProviderTest, SupervisorRunsLeaveTheirPostureAndToolEvents)
{
    auto provider = make([](auto& s) { s.events = true; });
    provider.set_history_session(provider::HistorySession{"run", std::nullopt});
    auto refusing = tavrin_test::result("codex");
    // No `failure_kind` is given here. The status and the words about `--session` in the error are
    // enough to bring about the retry.
    refusing["status"] = "spawn-error";
    refusing["error"] = "harness `codex` does not support --session";
    fake_.reply(1, tavrin_test::text(tavrin_test::report(Value::array({refusing}))));
    // One tool call and one message, so that the filter on the kept events has something to drop.
    fake_.reply(2, answer("{\"done\":true}", Value{{"events", Value::array({Value{{"kind", "tool_call"},
                                                                                   {"index", 0}},
                                                                             Value{{"kind", "message"},
                                                                                   {"index", 1}}})}}));
    // The posture's mode, then the file it came from, then a list of files. The records and the
    // judge run must give it back unchanged.
    const quorvel::report::JudgePosture posture{"edit", "judge.toml", {"judge.toml"}};
    // The files become `--config` arguments in this order, so the judge's own file comes after
    // /d.toml.
    const JudgeContext context{{"/d.toml", "judge.toml"}, posture, true};
    // The turn label of a judge-side run is set by the caller here and appears as `turn=4`.
    provider.set_turn(4);

    auto run = provider.judge_side_turn("supervisor", Party::user, "decide", "run-user", "/work", true, context);
    ASSERT_TRUE(run) << run.error().to_string();
    // Unlike the agent's warning, this one says nothing of a transcript: judge_side_turn is given
    // a finished prompt, so there is nothing to put in again.
    EXPECT_EQ(warnings_, (std::vector<std::string>{"quorvel: warning \u2014 the judge harness does not support "
                                                   "--session; retrying without it"}));
    Args first = fake_.args(1);
    const Args second = fake_.args(2);
    ASSERT_EQ(Args(first.end() - 2, first.end()), (Args{"--session", "run-user"}));
    // Cutting the two session arguments off the first call must leave exactly the second, which
    // shows that the retry keeps config files, labels and history name.
    first.resize(first.size() - 2);
    EXPECT_EQ(first, second) << "the retry differs only by the session";
    EXPECT_EQ(second, (Args{"run", "--format", "json", "--compact", "--events", "--history", "--config", "/d.toml",
                            "--config", "judge.toml", "--cwd", "/work", "--prompt-file", "-", "--history-name",
                            "run-user", "--history-label", "judge=tavrin", "--history-label", "role=supervisor",
                            "--history-label", "session=run", "--history-label", "turn=4"}));

    const auto records = provider.session_records();
    // The refused run counts as a session too, so the one that answered is at index 1.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].posture, posture);
    EXPECT_EQ(records[1].role, quorvel::report::TelemetryRole::judge);

    // Just the second run had events, so there is one group, and its message event was left out.
    const auto groups = provider.take_pending_events();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].judge, "tavrin");
    ASSERT_EQ(groups[0].events.size(), 1u);
    EXPECT_EQ(groups[0].events[0].kind, "tool_call");
    // Taking a judge run hands it over once, and a second take finds nothing. Its own event list
    // is empty because the tool call went to the pending group above.
    auto judge_run = provider.take_judge_run();
    ASSERT_TRUE(judge_run);
    EXPECT_EQ(judge_run->posture, posture);
    EXPECT_TRUE(judge_run->events.empty());
    EXPECT_FALSE(provider.take_judge_run());

    provider.set_judge_label("strict");
    // Empties the session records and the process list. The fake keeps counting, so the next call
    // is number 3.
    provider.reset_run();
    fake_.reply(3, answer("true"));
    EXPECT_TRUE(provider.session_records().empty());
    EXPECT_TRUE(provider.spawned_processes().empty());
    // No session name is passed, so the history name is formed from the history session: "run"
    // becomes "run-judge".
    ASSERT_TRUE(provider.judge_side_turn("judge", Party::judge, "judge it", std::nullopt, std::nullopt, false,
                                         std::nullopt));
    const Args after_reset = fake_.args(3);
    EXPECT_EQ(Args(after_reset.end() - 10, after_reset.end()),
              (Args{"--history-name", "run-judge", "--history-label", "judge=strict", "--history-label", "role=judge",
                    "--history-label", "session=run", "--history-label", "turn=4"}))
        << "the label and the history session outlive a reset";
    // This run had no context, and the posture of the earlier turn must not carry over to it.
    EXPECT_FALSE(provider.session_records()[0].posture) << "no posture without a judge context";
}

TEST_F(TavrinProviderTest, JudgeSideOperationsReadTheirAnswers)
{
    // Set once in the settings; the runs below then get it as `--config` without a judge context.
    auto provider = make([](auto& s) { s.judge_config = "judge.toml"; });
    const auto messages = transcript({{Role::user, "task"}, {Role::assistant, "done"}});

    // A result without `text` is a valid answer from a played user, but an empty assessment
    // further down is an error.
    fake_.reply(1, tavrin_test::text(tavrin_test::report(Value::array({tavrin_test::result("claude")}))));
    auto user = provider.play_user("a careful lead", messages, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    EXPECT_EQ(user->message, "") << "no text is an empty message";
    EXPECT_EQ(fake_.stdin_text(1),
              "You are role-playing the USER in a conversation with an AI assistant. Stay in character:\n\na careful "
              "lead\n\nConversation so far (most recent last):\nUser: task\nAssistant: done\n\nWrite only the user's "
              "next message. Output the message text and nothing else.");
    const Args args = fake_.args(1);
    // Skips `run --format json --compact` and looks at the next three. `--events` would stand
    // before `--history`, so this also shows that it was not asked for.
    EXPECT_EQ(Args(args.begin() + 4, args.begin() + 7), (Args{"--history", "--config", "judge.toml"}));

    // The verdict is found behind a line of prose, so a judge that says something before its JSON
    // is still understood.
    fake_.reply(2, answer("looks right\n{\"value\": true, \"reason\": \"tests pass\"}",
                          Value{{"usage", Value{{"output_tokens", 2}}}}));
    auto verdict = provider.judge({"it works", quorvel::report::JudgeKind::boolean, std::nullopt}, messages);
    ASSERT_TRUE(verdict) << verdict.error().to_string();
    EXPECT_TRUE(verdict->value.as_boolean());
    EXPECT_EQ(verdict->reason, "tests pass");
    EXPECT_EQ(verdict->usage->output_tokens, 2u);

    fake_.reply(3, answer(" \n\t"));
    auto assessment = provider.assess("what is left?", messages);
    ASSERT_FALSE(assessment);
    // Whitespace alone counts as empty. The error names the operation "tavrin:assess" and has no
    // particular kind.
    EXPECT_EQ(assessment.error(), ProviderError::unclassified("tavrin:assess", "judge returned an empty assessment"));

    fake_.reply(4, answer("  nothing left"));
    assessment = provider.assess("what is left?", messages);
    ASSERT_TRUE(assessment);
    // The check for emptiness ignores whitespace, but the text is passed on as it came, with its
    // leading spaces.
    EXPECT_EQ(assessment->text, "  nothing left");
}

// A supervisor that says the work is not complete but gives no message has told the agent nothing
// to do. The provider asks again with a correction added and returns the second decision.
TEST_F(TavrinProviderTest, TheSupervisorIsAskedAgainUntilItInstructs)
{
    // The posture depends on configuration from outside the test. This points the user's directory
    // at a path that is not created, and the loop clears the variables, so the machine's own
    // settings can't change the outcome.
    env_.set("APPDATA", (fake_.dir().path() / "no-user-config").string());
    for (const char* name : {"TAVRIN_CONFIG", "TAVRIN_NO_CONFIG", "TAVRIN_MODE", "TAVRIN_BYPASS"}) {
        env_.set(name, std::nullopt);
    }
    const std::filesystem::path worktree = fake_.dir().path() / "tree";
    std::filesystem::create_directories(worktree);
    auto provider = make();
    fake_.reply(1, answer("{\"completion\": false}", Value{{"usage", Value{{"input_tokens", 1}}}}));
    fake_.reply(2, answer("{\"completion\": false, \"message\": \"add tests\"}",
                          Value{{"usage", Value{{"input_tokens", 2}}}}));
    provider::SupervisorRequest request;
    request.task = "write a parser";
    request.worktree = worktree.string();
    request.turn = 3;

    auto reply = provider.supervise(request, transcript({{Role::user, "write a parser"}}), "run-user");
    ASSERT_TRUE(reply) << reply.error().to_string();
    const provider::SupervisorDecision instructed = provider::SupervisorContinue{"add tests", ""};
    EXPECT_EQ(reply->decision, instructed);
    // Both asks are paid for, so their usage is added: 1 and 2 give 3.
    EXPECT_EQ(reply->usage->input_tokens, 3u);
    ASSERT_EQ(fake_.calls(), 2);
    // With no judge config set, the defaults file below LOCALAPPDATA is the one config passed, and
    // the posture names it as its source.
    const std::string defaults = (fake_.dir().path() / "state/quorvel/judge-defaults-v1.toml").string();
    const Args first = fake_.args(1);
    EXPECT_EQ(Args(first.begin(), first.begin() + 9),
              (Args{"run", "--format", "json", "--compact", "--history", "--config", defaults, "--cwd",
                    worktree.string()}))
        << "a read-only judge is not asked for events";
    EXPECT_TRUE(fake_.stdin_text(2).starts_with(fake_.stdin_text(1))) << "the second ask adds a correction";
    const auto records = provider.session_records();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].posture);
    EXPECT_EQ(records[0].posture->mode, "read-only");
    EXPECT_EQ(records[0].posture->source, defaults);
    // The two asks leave a judge run to take, but a judge that was not asked for events leaves
    // none pending.
    ASSERT_TRUE(provider.take_judge_run());
    EXPECT_TRUE(provider.take_pending_events().empty());
}

// Runs `git` with `args` in `dir` for a test's own set-up.
void git(const std::filesystem::path& dir, std::vector<std::string> args)
{
    // `-C` makes git work in `dir` without moving the test process, and the two `-c` settings give
    // it an identity on a machine where none is set up.
    std::vector<std::string> all{"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    // With null standard input, git can't wait for someone to type.
    auto output =
        platform::process::run({.program = "git", .args = all, .stdin_mode = platform::process::StdinMode::null});
    // An ASSERT returns from this function alone, which is why it must return void. The calling
    // test is marked as failed but runs on.
    ASSERT_TRUE(output);
    ASSERT_EQ(output->exit.code, 0) << output->stderr_text;
}

// With evidence, a judge may answer with a request to look at the worktree. The provider carries
// it out, adds the result to the prompt and asks again until an answer comes. The test goes
// through judge, assess and supervise with one provider, so the call numbers run from 1 to 5.
TEST_F(TavrinProviderTest, AsksWithEvidenceRunInTheWorktreeUnderTheJudgesPosture)
{
    env_.set("APPDATA", (fake_.dir().path() / "no-user-config").string());
    for (const char* name : {"TAVRIN_CONFIG", "TAVRIN_NO_CONFIG", "TAVRIN_MODE", "TAVRIN_BYPASS"}) {
        env_.set(name, std::nullopt);
    }
    const std::filesystem::path tree = fake_.dir().path() / "tree";
    std::filesystem::create_directories(tree);
    git(tree, {"init", "-q"});
    fake_.dir().write("tree/new.txt", "x\n");
    const std::string judge_file = (fake_.dir().path() / "judge.toml").string();
    // The mode that makes this judge writable. It lies outside the worktree, so it does not show
    // up in the status.
    fake_.dir().write("judge.toml", "mode = \"edit\"\n");
    auto provider = make([&](auto& s) {
        s.judge_config = judge_file;
        s.instructions = "insist on tests";
    });
    const auto messages = transcript({{Role::user, "add a file"}, {Role::assistant, "added"}});
    // The third member is the worktree; the other two stay empty.
    const provider::EvidenceContext evidence{{}, {}, tree.string()};

    // The judge looks at the tree once, then answers; both turns count.
    fake_.reply(1, answer("{\"tool\":\"git_status\"}", Value{{"usage", Value{{"input_tokens", 1}}}}));
    fake_.reply(2, answer("{\"value\": true, \"reason\": \"new.txt is there\"}",
                          Value{{"usage", Value{{"input_tokens", 2}}}}));
    auto verdict =
        provider.judge_with_evidence({"a file was added", quorvel::report::JudgeKind::boolean, std::nullopt},
                                     messages, evidence);
    ASSERT_TRUE(verdict) << verdict.error().to_string();
    EXPECT_TRUE(verdict->value.as_boolean());
    // The turn that just asked for the status is counted as well: 1 and 2 give 3.
    EXPECT_EQ(verdict->usage->input_tokens, 3u);
    const std::string defaults = (fake_.dir().path() / "state/quorvel/judge-defaults-v1.toml").string();
    // The defaults file comes before the judge's own file, and the posture checked below names the
    // latter as its source. There is no `--history-name`, as neither a session name nor a history
    // session was given.
    EXPECT_EQ(fake_.args(1),
              (Args{"run", "--format", "json", "--compact", "--events", "--history", "--config", defaults, "--config",
                    judge_file, "--cwd", tree.string(), "--prompt-file", "-", "--history-label", "judge=tavrin",
                    "--history-label", "role=judge", "--history-label", "turn=1"}))
        << "a writable judge's events are asked for";
    const std::string first = fake_.stdin_text(1);
    EXPECT_NE(first.find("MODE: edit"), std::string::npos) << first;
    EXPECT_NE(first.find("insist on tests"), std::string::npos) << first;
    // The second prompt repeats the first in full and adds the tool result, because no session
    // links the two runs and the judge would otherwise not know the question.
    EXPECT_EQ(fake_.stdin_text(2), first + "\n\nEvidence tool result (read-only):\n?? new.txt\n\nNow return a verdict "
                                           "or one exact allowed request.");
    auto records = provider.session_records();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[1].posture);
    EXPECT_EQ(records[1].posture->mode, "edit");
    EXPECT_EQ(records[1].posture->source, judge_file);

    // Without a worktree there is no posture to state: neither the judge's
    // files nor its instructions, and a request is refused back to it.
    fake_.reply(3, answer("{\"tool\":\"git_diff\"}"));
    fake_.reply(4, answer("nothing left"));
    auto assessment = provider.assess_with_evidence("what is left?", messages, provider::EvidenceContext{});
    ASSERT_TRUE(assessment) << assessment.error().to_string();
    EXPECT_EQ(assessment->text, "nothing left");
    const Args third = fake_.args(3);
    // Just the judge's file is left here: no defaults file, no `--events` and no `--cwd` without a
    // worktree.
    EXPECT_EQ(Args(third.begin() + 4, third.begin() + 9),
              (Args{"--history", "--config", judge_file, "--prompt-file", "-"}));
    EXPECT_EQ(fake_.stdin_text(3).find("insist on tests"), std::string::npos);
    // A refusal does not end the assessment. It goes back to the judge as text and costs one more
    // call, which is why call 4 exists.
    EXPECT_TRUE(fake_.stdin_text(4).ends_with(
        "Evidence tool request refused: provider error (evidence): evidence tool requested without a worktree\n"
        "Use only an exact allowed request, or return the final assessment."))
        << fake_.stdin_text(4);

    // The supervisor's asks carry the caller's session and the worktree.
    fake_.reply(5, answer("{\"completion\": true, \"reason\": \"done\"}"));
    provider::SupervisorRequest request;
    request.task = "add a file";
    request.turn = 2;
    auto decision = provider.supervise_with_evidence(request, messages, "run-user", evidence);
    ASSERT_TRUE(decision) << decision.error().to_string();
    const Args fifth = fake_.args(5);
    // The ten arguments before these are `run --format json --compact --events --history` and two
    // `--config` pairs, so the worktree follows directly.
    EXPECT_EQ(Args(fifth.begin() + 10, fifth.begin() + 12), (Args{"--cwd", tree.string()}));
    // The label takes the turn from the request, which is 2 although the messages hold one user
    // turn.
    EXPECT_EQ(Args(fifth.end() - 4, fifth.end()), (Args{"--history-label", "turn=2", "--session", "run-user"}));
}

TEST_F(TavrinProviderTest, ASessionNameThatCouldReadAsAnOptionStaysOffTheCommandLine)
{
    auto provider = make();
    fake_.reply(answer("ok"));
    const auto messages = transcript({{Role::user, "hi"}});
    // Two ways a name can be unfit: this one begins with a dash and could be taken for an option,
    // and the next contains a space.
    ASSERT_TRUE(provider.respond(skill_ref, messages, "--mode=bypass"));
    ASSERT_TRUE(provider.play_user("a lead", messages, "two words"));

    // The name is checked before a child is started, so unlike a refusal by the harness it costs
    // no extra run.
    ASSERT_EQ(fake_.calls(), 2) << "each turn runs once, without the session";
    for (int call = 1; call <= 2; ++call) {
        const Args args = fake_.args(call);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--session"), 0) << "call " << call;
    }
    const Args agent = fake_.args(1);
    EXPECT_EQ(Args(agent.end() - 6, agent.end()),
              (Args{"--history-name", "--mode=bypass", "--history-label", "role=worker", "--history-label", "turn=1"}))
        << "the history still names the session";
    EXPECT_TRUE(fake_.stdin_text(1).starts_with("Conversation so far")) << "the transcript goes whole";
    ASSERT_EQ(warnings_.size(), 2u);
    EXPECT_EQ(warnings_[0],
              "quorvel: warning \u2014 the session name `--mode=bypass` cannot be passed to tavrin as --session (it "
              "must be 1 to 256 of the characters A-Z a-z 0-9 . _ : - and must not begin with -); running without it "
              "(re-inlining the transcript)");
    // The played user's prompt holds the conversation already, so this warning ends without the
    // note about the transcript.
    EXPECT_TRUE(warnings_[1].ends_with("; running without it")) << warnings_[1];
}

TEST_F(TavrinProviderTest, AChildThatWillNotReadItsPromptIsEndedAndTheTurnFails)
{
    // The script closes its standard input and then stays alive, so the write of the prompt fails
    // while the child is still running. Waiting for it to finish would take a minute.
    fake_.dir().write("closed-input", "#!/bin/sh\nexec 0<&-\nsleep 60\n");
    // The file must be executable before the provider can start it.
    std::filesystem::permissions(fake_.dir().path() / "closed-input", std::filesystem::perms::owner_all);
    TavrinSettings settings;
    settings.bin = (fake_.dir().path() / "closed-input").string();
    TavrinProvider closed(std::move(settings));
    // One MiB is more than a pipe usually holds. A short prompt could fit into the pipe before the
    // script closes its end, and the write would then seem to succeed.
    const std::string big(1 << 20, 'x');
    auto reply = closed.respond(skill_ref, transcript({{Role::user, big.c_str()}}), "s");
    ASSERT_FALSE(reply);
    // Error 32 is the broken pipe that writing to a closed reader gives. The failure is returned
    // as it is, without a particular kind.
    EXPECT_EQ(reply.error(), ProviderError::unclassified("respond", "could not write prompt: Broken pipe (os error 32)"));
    // The child gave no report, so there is nothing to record.
    EXPECT_TRUE(closed.session_records().empty());
}

}  // namespace
}  // namespace quorvel::tavrin
