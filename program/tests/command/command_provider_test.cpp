/*
 * Runs CommandProvider against small shell scripts in a scratch directory and checks both sides of
 * the exchange: the JSON line the program reads, and the reply, error and process records that
 * come back. The fixture's program numbers its starts in a count file, so a test first lays down
 * reply.1, reply.2 and so on, then calls the provider and reads the count or request.N. Writing 0
 * to the count makes the next start answer with reply.1 again. Tests that need a failing exit or a
 * flood of output write their own script and build a local provider on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command_provider.hpp"
#include "command/scratch.hpp"
#include "scoped_env.hpp"

namespace {

using namespace quorvel;
using command::CommandProvider;
using provider::ProviderError;
using provider::ProviderErrorKind;

const skill::SkillRef skill_ref{"agent", ".", ""};
const std::vector<report::Message> transcript = {{report::Role::user, "write hello.txt", {}}};

// A program that answers request N with the file reply.N (or nothing) and
// keeps request N as request.N, so a test sees how often it was started.
class CommandProviderTest : public ::testing::Test {
protected:
    // A missing count file is taken as 0, so the first start is number 1. The closing exit 0 is
    // needed because cat fails on a missing reply file, and its status would otherwise become the
    // script's: a missing reply has to look like empty output, not like a failed exit.
    CommandProviderTest()
        : program(dir.script("provider", "dir=$(dirname \"$0\")\n"
                                         "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                         "echo $n > \"$dir/count\"\n"
                                         "cat > \"$dir/request.$n\"\n"
                                         "cat \"$dir/reply.$n\" 2>/dev/null\n"
                                         "exit 0\n"))
    {
    }

    // The script counts from 1, so texts[0] becomes reply.1. Files from an earlier, longer list
    // stay in place; a test that reuses the directory must remove them itself if a later start
    // could reach them.
    void replies(const std::vector<std::string>& texts)
    {
        for (std::size_t n = 0; n < texts.size(); ++n) {
            dir.write("reply." + std::to_string(n + 1), texts[n]);
        }
    }
    // An empty reading means that the program was not started. It has to be caught here, as
    // std::stoi throws on an empty string.
    int started() const
    {
        const std::string count = dir.read("count");
        return count.empty() ? 0 : std::stoi(count);
    }

    // Members are built in the order they are declared: the script is written into dir, and the
    // provider is made from the script's path. Moving dir or program further down would use them
    // before they exist.
    command_test::Scratch dir;
    std::string program;
    CommandProvider provider{{program}};
};

// Whole errors are compared below, so the expected value carries the operation and the kind as
// well as the text.
ProviderError protocol(std::string op, std::string message)
{
    return ProviderError::with_kind(std::move(op), std::move(message), ProviderErrorKind::protocol);
}

TEST_F(CommandProviderTest, StartsTheCommandWithItsArgumentsAndSendsOneRequestLine)
{
    const std::string program = dir.script(
        "with-args", "printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n"
                     "cat > \"$(dirname \"$0\")/request\"\n"
                     "echo '{\"message\":\"wrote it\",\"done\":true,\"usage\":{\"output_tokens\":7}}'\n");
    // This provider hides the fixture's. The command is a shell that gets the script as its first
    // argument, which is why the process record names /bin/sh and not the script.
    CommandProvider provider({"/bin/sh", program, "--flag"});

    const auto reply = provider.respond(skill_ref, transcript, "s-skill");
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(reply->message, "wrote it");
    EXPECT_TRUE(reply->done);
    EXPECT_EQ(reply->usage, (report::Usage{.output_tokens = 7}));
    EXPECT_TRUE(reply->events.empty());

    // The shell takes the script's path for itself, so the script counts one argument, --flag.
    EXPECT_EQ(dir.read("args"), "1\n--flag\n");
    // The script's cat ends at end of input and the reply is printed after it, so getting a reply
    // also shows that the provider closes the request pipe after its single line.
    EXPECT_EQ(dir.read("request"),
              command::serialize(command::RespondRequest{skill_ref, transcript, "s-skill"}) + "\n");

    const auto records = provider.spawned_processes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].role, report::TelemetryRole::agent);
    EXPECT_EQ(records[0].op, "respond");
    EXPECT_EQ(records[0].program, "/bin/sh");
    EXPECT_GT(records[0].pid, 0u);
    EXPECT_EQ(records[0].group, std::nullopt);
}

// Each row pairs a script with the exact error it must lead to. The first row prints a valid reply
// and still fails, so the exit code decides before the output is used. Its standard error, two
// spaces, "out of credit" and blank lines, is quoted trimmed. The row that kills itself reports
// 137, which is 128 plus signal number 9.
TEST_F(CommandProviderTest, FailuresOfTheRequestCycle)
{
    // A key of quorvel's own environment, which the program inherits.
    test_support::ScopedEnv key("QUORVEL_TEST_COMMAND_API_KEY", "sk-command-0123456789");
    struct Case {
        std::string name;
        std::string body;  // the program's script; empty: a program that does not exist
        ProviderError expected;
        std::size_t records;
    };
    // In the runaway row 200000 x characters come before the line with the key. The quoted text
    // has the ellipsis in their place, then the last line without its color sequence and with both
    // copies of the key masked.
    const std::vector<Case> cases = {
        {"a valid reply with exit code 2",
         "cat >/dev/null; echo '{\"message\":\"fine\"}'; printf '  out of credit \\n\\n' >&2; exit 2",
         protocol("respond", "provider exited with exit code: 2: out of credit"), 1},
        {"exit code 0 and no output", "cat >/dev/null",
         protocol("respond", "provider produced no output (expected one JSON response object)"), 1},
        {"ended by a signal", "cat >/dev/null; echo oops >&2; kill -9 $$",
         protocol("respond", "provider exited with exit code: 137: oops"), 1},
        // Quoted by the rule every program's words go through: its last
        // lines, cut, cleaned and masked.
        {"a runaway line, then a key it echoed",
         "cat >/dev/null; head -c 200000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
         "printf '> \\033[31mAuthorization: Bearer %s key=%s\\n' \"$QUORVEL_TEST_COMMAND_API_KEY\" "
         "\"$QUORVEL_TEST_COMMAND_API_KEY\" >&2; exit 1",
         protocol("respond", "provider exited with exit code: 1: …> Authorization: Bearer [masked] key=[masked]"), 1},
        {"a failing exit and nothing said", "cat >/dev/null; exit 3",
         protocol("respond", "provider exited with exit code: 3"), 1},
        {"a program that does not exist", "",
         ProviderError::with_kind("respond",
                                  "could not run provider `" + (dir / "absent").string()
                                      + "`: No such file or directory (os error 2). Is it installed and on PATH?",
                                  ProviderErrorKind::spawn),
         0},
    };
    for (const auto& test : cases) {
        const std::string path = test.body.empty() ? (dir / "absent").string() : dir.script("failing", test.body);
        // A new provider for each row keeps the record count to that row's own process. A shared
        // one would add the rows up.
        CommandProvider provider({path});
        const auto reply = provider.respond(skill_ref, transcript, std::nullopt);
        ASSERT_FALSE(reply.has_value()) << test.name;
        EXPECT_EQ(reply.error(), test.expected) << test.name << ": " << reply.error().to_string();
        // A failed request keeps the record of the process it started.
        EXPECT_EQ(provider.spawned_processes().size(), test.records) << test.name;
    }
}

// The script writes a million bytes to each output before it reads, and the request holds two
// million more, far beyond what a pipe usually buffers. A provider that wrote the whole request
// first would wait for the script to read while the script waited for its own output to be taken.
TEST_F(CommandProviderTest, ProgramThatWritesMuchBeforeReadingItsLargeRequestDoesNotStall)
{
    // Both pipes fill up unless the request is written while the outputs
    // are read.
    const std::string program = dir.script(
        "chatty", "head -c 1000000 /dev/zero | tr '\\0' ' '\n"
                  "head -c 1000000 /dev/zero | tr '\\0' . >&2\n"
                  "cat >/dev/null\n"
                  "echo '{\"message\":\"read it all\"}'\n");
    CommandProvider provider({program});
    const std::vector<report::Message> long_transcript = {
        {report::Role::user, std::string(2'000'000, 'x'), {}}};
    const auto reply = provider.respond(skill_ref, long_transcript, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    // The million spaces went to standard output ahead of the JSON and are dropped as white space
    // around the reply. The dots went to standard error and do not matter with exit code 0.
    EXPECT_EQ(reply->message, "read it all");
}

// After a taken turn the provider asks up to three times and stops early at an instruction or an
// error; after a lost turn it asks once. The usage of the answers it got is added up, and a broken
// completion is returned as an error rather than asked again.
TEST_F(CommandProviderTest, SupervisorIsAskedAgainWhileItGivesNoInstructionAfterATakenTurn)
{
    const std::string none_1 = R"({"completion":false,"usage":{"input_tokens":1}})";
    // A message of two spaces counts as no instruction, so this answer leads to another question
    // just as a missing message does.
    const std::string none_2 = R"({"completion":false,"message":"  ","usage":{"input_tokens":2,"cost_usd":0.25}})";
    const std::string none_3 = R"({"completion":false,"reason":"nothing to add"})";
    const std::string next = R"({"completion":false,"message":"add a test","reason":"untested"})";
    const std::string blank_done = R"({"completion":true,"reason":" ","usage":{"input_tokens":5}})";
    struct Case {
        std::string name;
        report::TurnOutcome outcome;
        std::vector<std::string> replies;
        int started;
        provider::Result<provider::SupervisorReply> expected;
    };
    // In the first row the input tokens are 1 + 2 = 3 and the cost is 0.25; the third answer has
    // no usage and adds nothing, but its reason is the one reported. In the second row the answer
    // with the instruction has no usage either, so the sum stays at 1 and the third reply is not
    // fetched. When no answer carries usage, the result is nullopt and not a usage of zero.
    const std::vector<Case> cases = {
        {"three answers without instruction, usage summed", report::TurnTaken{}, {none_1, none_2, none_3}, 3,
         provider::SupervisorReply{report::Usage{.input_tokens = 3, .cost_usd = 0.25},
                                   provider::SupervisorNoInstruction{"nothing to add"}}},
        {"an instruction on the second answer", report::TurnTaken{}, {none_1, next, none_3}, 2,
         provider::SupervisorReply{report::Usage{.input_tokens = 1},
                                   provider::SupervisorContinue{"add a test", "untested"}}},
        {"after a lost turn only once", report::TurnLost{"protocol", std::nullopt}, {none_1, next}, 1,
         provider::SupervisorReply{report::Usage{.input_tokens = 1}, provider::SupervisorNoInstruction{""}}},
        {"no usage in any answer", report::TurnTaken{}, {none_3, none_3, none_3}, 3,
         provider::SupervisorReply{std::nullopt, provider::SupervisorNoInstruction{"nothing to add"}}},
        {"a broken completion fails at once", report::TurnTaken{}, {blank_done, next}, 1,
         std::unexpected(protocol("supervisor",
                                  "completed response requires non-empty `reason` and forbids `message`"))},
    };
    for (const auto& test : cases) {
        // The rows share one directory and one provider, so the numbering starts over and old
        // replies go first. Without that, reply.3 from the second row would still lie there for
        // the third, which brings two replies. Removing a file that does not exist is no error, so
        // the first row passes here too.
        dir.write("count", "0");
        std::filesystem::remove(dir / "reply.1");
        std::filesystem::remove(dir / "reply.2");
        std::filesystem::remove(dir / "reply.3");
        replies(test.replies);
        provider::SupervisorRequest request;
        request.outcome = test.outcome;
        const auto decided = provider.supervise_with_evidence(request, transcript, "s-user", {});
        EXPECT_EQ(started(), test.started) << test.name;
        ASSERT_EQ(decided.has_value(), test.expected.has_value()) << test.name;
        if (decided) {
            EXPECT_EQ(*decided, *test.expected) << test.name;
        } else {
            EXPECT_EQ(decided.error(), test.expected.error()) << test.name;
        }
    }
    // A supervisor's process is recorded under the judge's role and is told apart by its op.
    const auto records = provider.spawned_processes();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().role, report::TelemetryRole::judge);
    EXPECT_EQ(records.front().op, "supervisor");
}

// The value in a verdict must have the type the query asked for: 1 is not accepted as true, nor
// false as a number. A wrong kind is a protocol error of the judge operation.
TEST_F(CommandProviderTest, VerdictsMustHaveTheKindOfTheQuery)
{
    const provider::JudgeQuery boolean{"works", report::JudgeKind::boolean, provider::Scale{0, 10}};
    const provider::JudgeQuery numeric{"readable", report::JudgeKind::numeric, provider::Scale{1, 5}};
    const provider::EvidenceContext evidence{{}, {"plan.md"}, "/w"};
    struct Case {
        std::string name;
        bool with_evidence;
        provider::JudgeQuery query;
        std::string reply;
        std::optional<std::string> error;
    };
    // The same wrong reply, false for a numeric query, is worded differently by the two calls:
    // judge names the expected and the received kind, while judge_with_evidence gives one short
    // text. Code that matches on the message has to know both.
    const std::vector<Case> cases = {
        {"boolean", false, boolean, R"({"value":true,"reason":"ok"})", std::nullopt},
        {"numeric with evidence", true, numeric, R"({"value":4.5})", std::nullopt},
        {"a number for a boolean query", false, boolean, R"({"value":1})",
         "expected a boolean verdict value, got a number"},
        {"a boolean for a numeric query", false, numeric, R"({"value":false})",
         "expected a numeric verdict value, got a boolean"},
        {"a wrong kind with evidence", true, numeric, R"({"value":false})", "verdict value has the wrong type"},
    };
    for (const auto& test : cases) {
        // Each row has a single reply, so with the count back at 0 the new reply.1 takes the place
        // of the last row's.
        dir.write("count", "0");
        replies({test.reply});
        const auto verdict = test.with_evidence ? provider.judge_with_evidence(test.query, transcript, evidence)
                                                : provider.judge(test.query, transcript);
        if (!test.error) {
            ASSERT_TRUE(verdict.has_value()) << test.name << ": " << verdict.error().to_string();
            EXPECT_EQ(verdict->value.is_boolean(), test.query.kind == report::JudgeKind::boolean) << test.name;
        } else {
            ASSERT_FALSE(verdict.has_value()) << test.name;
            EXPECT_EQ(verdict.error(), protocol("judge", *test.error)) << test.name;
        }
    }
    // The boolean query's scale is not sent; the evidence is.
    dir.write("count", "0");
    replies({R"({"value":true})"});
    ASSERT_TRUE(provider.judge(boolean, transcript).has_value());
    EXPECT_EQ(dir.read("request.1"), command::serialize(command::JudgeRequest{"works", std::nullopt, transcript,
                                                                              std::nullopt}) + "\n");
    replies({R"({"value":2})"});
    dir.write("count", "0");
    ASSERT_TRUE(provider.judge_with_evidence(numeric, transcript, evidence).has_value());
    // The artifact was given as plan.md and goes out joined to the worktree as /w/plan.md. The
    // empty history list is still written. The search looks for this one part, so the rest of the
    // request may change without breaking the check.
    EXPECT_NE(dir.read("request.1").find(R"("evidence":{"worktree":"/w","history_files":[],"artifacts":["/w/plan.md"]})"),
              std::string::npos)
        << dir.read("request.1");
}

// The query is refused before a process is started, because the request could not be written
// without its bounds. The error is therefore an invalid one and not a protocol error, and both the
// count and the records stay empty.
TEST_F(CommandProviderTest, NumericQueryWithoutAScaleStartsNothing)
{
    const provider::JudgeQuery query{"readable", report::JudgeKind::numeric, std::nullopt};
    const auto verdict = provider.judge(query, transcript);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), ProviderError::invalid("a numeric judge query needs a scale: the protocol's `numeric` "
                                                      "request carries `min` and `max`"));
    EXPECT_EQ(started(), 0);
    EXPECT_TRUE(provider.spawned_processes().empty());
}

TEST_F(CommandProviderTest, EventsGoToTheCallbackUntilItAsksToStopAndTheTurnKeepsThemAll)
{
    // Three events, of which the first has no index and the last is neither a tool call nor a tool
    // result. The tests below stop before the last one, yet expect it in the returned reply.
    const std::string reply =
        R"({"message":"m","events":[{"kind":"tool_call","name":"Read","input":{"path":"a"},"tool_call_id":"c1"},)"
        R"({"kind":"tool_result","output":"text","index":1,"tool_call_id":"c1"},{"kind":"message","index":2}]})";

    dir.write("count", "0");
    replies({reply});
    std::vector<provider::ActionEvent> actions;
    const auto observed = provider.respond_observed(skill_ref, transcript, std::nullopt,
                                                    [&actions](const provider::ActionEvent& event) {
                                                        actions.push_back(event);
                                                        // True asks to stop. It is returned at the second
                                                        // event, so the third is not handed over, though the
                                                        // reply still holds all three.
                                                        return actions.size() == 2;
                                                    });
    ASSERT_TRUE(observed.has_value()) << observed.error().to_string();
    EXPECT_EQ(observed->events.size(), 3u);
    ASSERT_EQ(actions.size(), 2u);
    provider::ActionEvent first{.kind = "tool_call", .name = "Read", .input = nlohmann::ordered_json{{"path", "a"}},
                                .tool_call_id = "c1"};
    EXPECT_EQ(actions[0], first);
    EXPECT_EQ(actions[1].output, "text");
    EXPECT_EQ(actions[1].index, 1u);

    // reply.1 is still in place, so setting the count back is enough to get the same three events
    // again.
    dir.write("count", "0");
    std::vector<report::ToolEvent> events;
    const auto handed = provider.respond_with_events(skill_ref, transcript, std::nullopt,
                                                     [&events](const report::ToolEvent& event) {
                                                         events.push_back(event);
                                                         // True at the very first event, so exactly one is
                                                         // handed over here.
                                                         return true;
                                                     });
    ASSERT_TRUE(handed.has_value()) << handed.error().to_string();
    EXPECT_EQ(handed->events.size(), 3u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], observed->events[0]);

    // A failed request hands nothing.
    dir.write("count", "0");
    replies({"not json"});
    bool called = false;
    EXPECT_FALSE(provider.respond_observed(skill_ref, transcript, std::nullopt, [&called](const auto&) {
        called = true;
        return false;
    }));
    EXPECT_FALSE(called);
}

// The script gives out replies by start number, so the three calls must keep the order of the
// list: the user's reply, the blank assessment, then the good one.
TEST_F(CommandProviderTest, UserAndAssessmentReplies)
{
    replies({R"({"message":"go on","stop":true})", R"({"text":"\n"})", R"({"text":" left: docs ","usage":{}})"});
    const auto user = provider.play_user("curious", transcript, std::nullopt);
    ASSERT_TRUE(user.has_value()) << user.error().to_string();
    // The reply has no usage member, which gives nullopt. An empty usage object, as in the last
    // reply, gives a Usage with nothing set instead.
    EXPECT_EQ(*user, (provider::UserReply{"go on", std::nullopt, true}));

    const auto blank = provider.assess_with_evidence("what is left?", transcript, {});
    ASSERT_FALSE(blank.has_value());
    // A text of nothing but white space is an error, but a text with words in it keeps its outer
    // spaces, as the reply " left: docs " shows.
    EXPECT_EQ(blank.error(), protocol("assess", "assessment response contained empty text"));

    const auto assessed = provider.assess("what is left?", transcript);
    ASSERT_TRUE(assessed.has_value()) << assessed.error().to_string();
    EXPECT_EQ(*assessed, (provider::AssessmentReply{" left: docs ", report::Usage{}}));

    const auto records = provider.spawned_processes();
    // The blank assessment failed after its program had run, so its process is the second of the
    // three records.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].op, "user");
    EXPECT_EQ(records[1].op, "assess");
    EXPECT_EQ(records[2].op, "assess");
    EXPECT_EQ(records[0].role, report::TelemetryRole::judge);
    EXPECT_NE(records[1].pid, records[2].pid);

    // Records pile up over the calls until reset_run empties them.
    provider.reset_run();
    EXPECT_TRUE(provider.spawned_processes().empty());
}

}  // namespace
