/*
 * Checks two steps that turn model text into results: reading one answer, and asking a supervisor
 * again when its answer can't be used. The first tests feed fixed strings to parse_judge_verdict
 * and parse_supervisor_answer and compare the value or error that comes back. The
 * SupervisorReasking tests drive supervise_reasking through ScriptedSupervisor, which hands out
 * queued answers from the front and records prompts and warnings. The correction strings at the
 * top are compared byte for byte with the end of the recorded prompts, so new wording in the code
 * under test must be repeated here.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "judging/answers.hpp"

namespace {

using namespace quorvel;
using judging::TurnAnswer;
using provider::ProviderError;
using provider::ProviderErrorKind;

// Expected after an answer with `completion:false` and no usable message. It begins with a blank
// line because it is joined straight onto the prompt text.
const std::string no_instruction_correction =
    "\n\nYour previous answer said the work was NOT complete but carried no usable `message`, so the agent was "
    "handed nothing to act on and the decision could not be used. Answer again, in exactly one of the two shapes "
    "above: `completion:true` with a `reason`, or `completion:false` with a concrete, actionable next instruction in "
    "`message`.";
// Expected after an answer that could not be read as a decision, when the `redirected` callback
// returns false.
const std::string unparseable_correction =
    "\n\nYour previous answer could not be used: it was not one JSON object in either valid shape, so nothing it "
    "said was read as a decision. Whatever you have to say belongs in `reason`. Answer again, in exactly one of the "
    "two shapes above: `completion:true` with a `reason`, or `completion:false` with a concrete, actionable next "
    "instruction in `message`.";
// Takes the place of unparseable_correction when the `redirected` callback returns true.
const std::string redirected_correction =
    "\n\nYour previous answer did not parse: a correction was delivered into your turn, and what came back was not "
    "one JSON object in either valid shape. The correction stands and is already part of what you were shown above. "
    "Answer the original question again, in exactly one of the two shapes: `completion:true` with a `reason`, or "
    "`completion:false` with a concrete, actionable next instruction in `message`.";

// The last line holding more than white space decides the verdict. In the case with `{"value": 3}`
// above `{"value":true}`, reading the first line would fail for a boolean judge, so success shows
// that it was skipped.
TEST(JudgeVerdict, ReadsTheLastNonBlankLine)
{
    struct Case {
        std::string name;
        report::JudgeKind kind;
        std::string answer;
        report::JudgeValue value;
        std::string reason;
    };
    const auto boolean = report::JudgeKind::boolean;
    const auto numeric = report::JudgeKind::numeric;
    // No scale is passed to the parser, so -12.5 comes back as it is, neither clamped nor refused.
    // The array form is read by position, value first and then reason, and a missing reason
    // becomes an empty string.
    const std::vector<Case> cases{
        {"blank lines and spaces after it", boolean, "thinking\n{\"value\": true, \"reason\": \"ok\"}  \n\n \t\n",
         report::JudgeValue::boolean(true), "ok"},
        {"carriage return before the feed", boolean, "{\"value\":false,\"reason\":\"no\"}\r\n",
         report::JudgeValue::boolean(false), "no"},
        {"earlier lines are not read", boolean, "{\"value\": 3}\n{\"value\":true}", report::JudgeValue::boolean(true),
         ""},
        {"an integer score, no reason", numeric, "{\"value\": 7}", *report::JudgeValue::number(7.0), ""},
        {"a fractional score beyond the scale", numeric, "{\"reason\":\"r\",\"value\":-12.5}",
         *report::JudgeValue::number(-12.5), "r"},
        {"the array form", boolean, "[true, \"fine\"]", report::JudgeValue::boolean(true), "fine"},
        {"other members are ignored", boolean, "{\"value\":true,\"why\":1}", report::JudgeValue::boolean(true), ""},
    };
    for (const auto& c : cases) {
        auto verdict = judging::parse_judge_verdict(c.kind, "tavrin:judge", c.answer);
        // The streamed text is evaluated only if the assertion fails, so error() is not called on
        // a successful result.
        ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().to_string();
        EXPECT_EQ(verdict->value, c.value) << c.name;
        EXPECT_EQ(verdict->reason, c.reason) << c.name;
        // The parser is given text alone, so usage stays unset here; the token counts belong to
        // the turn that produced the answer.
        EXPECT_EQ(verdict->usage, std::nullopt) << c.name;
    }
}

TEST(JudgeVerdict, UnusableAnswersAreProtocolErrorsOfTheCallersContext)
{
    struct Case {
        std::string name;
        report::JudgeKind kind;
        std::string answer;
        std::string message;  // a prefix of the message
    };
    const auto boolean = report::JudgeKind::boolean;
    const auto numeric = report::JudgeKind::numeric;
    // In the code fence case the last non-blank line is the closing fence, so the valid object
    // above it is not looked at. Values are not converted between types: the text "true" and the
    // number 1 are both refused for a boolean.
    const std::vector<Case> cases{
        {"only blank lines", boolean, " \n\r\n\t", "judge returned no non-empty answer-text line"},
        {"empty", numeric, "", "judge returned no non-empty answer-text line"},
        {"a closing code fence", boolean, "```json\n{\"value\":true}\n```", "judge verdict was not valid JSON: "},
        {"text after the object", boolean, "{\"value\":true} done", "judge verdict was not valid JSON: "},
        {"no value", boolean, "{\"reason\":\"r\"}", "judge verdict was not valid JSON: missing field `value`"},
        {"a quoted true", boolean, "{\"value\":\"true\"}", "boolean judge `value` was not a bool: \"true\""},
        {"a number for a boolean", boolean, "{\"value\":1}", "boolean judge `value` was not a bool: 1"},
        {"a boolean for a number", numeric, "{\"value\":true}", "numeric judge `value` was not a number: true"},
        {"a list for a number", numeric, "{\"value\":[1]}", "numeric judge `value` was not a number: [1]"},
    };
    for (const auto& c : cases) {
        auto verdict = judging::parse_judge_verdict(c.kind, "ctx", c.answer);
        ASSERT_FALSE(verdict) << c.name;
        const auto* error = std::get_if<ProviderError::Provider>(&verdict.error().value);
        // The pointer is null if the error holds another alternative. The assertion has to be
        // fatal because the next lines dereference it.
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->context, "ctx") << c.name;
        // Only the start is compared, since for bad syntax the JSON parser's own detail follows
        // the fixed part.
        EXPECT_TRUE(error->message.starts_with(c.message)) << c.name << ": " << error->message;
        EXPECT_EQ(error->kind, ProviderErrorKind::protocol) << c.name;
    }
    // The message closes by quoting the line that was tried, here the bare fence without its line
    // break.
    auto fence = judging::parse_judge_verdict(boolean, "ctx", "{\"value\":true}\n```\n");
    EXPECT_TRUE(std::get<ProviderError::Provider>(fence.error().value).message.ends_with("; got: ```"));
}

TEST(JudgeVerdict, AScoreOutOfFloatRangeIsUnusable)
{
    // 1e400 is well-formed JSON but exceeds the largest double, about 1.8e308. It has to end as a
    // protocol error and not as an infinite score.
    auto verdict = judging::parse_judge_verdict(report::JudgeKind::numeric, "ctx", "{\"value\": 1e400}");
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind(), ProviderErrorKind::protocol);
}

TEST(SupervisorAnswer, Decisions)
{
    using provider::SupervisorContinue;
    using provider::SupervisorDone;
    using provider::SupervisorNoInstruction;
    using provider::SupervisorUnparseable;
    struct Case {
        std::string name;
        std::string answer;
        provider::SupervisorDecision decision;
    };
    // From the first opening brace to the last closing one, this text also takes in the word
    // between the objects, so it is not one JSON value.
    const std::string two_objects = "{\"completion\":true,\"reason\":\"a\"} and {\"completion\":true}";
    // Trimming differs by field: the reason " all good " loses its outer spaces, while the message
    // "  run the tests  " keeps them. A null message counts as absent, but an empty string counts
    // as present and so spoils a completed answer. With `completion:false`, a blank or missing
    // message gives SupervisorNoInstruction, and a reason that is not text is taken as empty.
    const std::vector<Case> cases{
        {"prose around one object", "Sure.\n{\"completion\":true,\"reason\":\" all good \"}\nBye.",
         SupervisorDone{"all good"}},
        {"a null message counts as absent", "{\"completion\":true,\"reason\":\"ok\",\"message\":null}",
         SupervisorDone{"ok"}},
        {"an untrimmed message", "{\"completion\":false,\"message\":\"  run the tests  \"}",
         SupervisorContinue{"  run the tests  ", ""}},
        {"a blank message", "{\"completion\":false,\"message\":\"   \",\"reason\":\"r\"}",
         SupervisorNoInstruction{"r"}},
        {"no message, a reason that is not text", "{\"completion\":false,\"reason\":5}", SupervisorNoInstruction{""}},
        {"no braces", "I think it is done.", SupervisorUnparseable{"not a JSON object", "I think it is done."}},
        {"braces the wrong way round", "} {", SupervisorUnparseable{"not a JSON object", "} {"}},
        {"a quoted completion", "{\"completion\":\"true\",\"reason\":\"r\"}",
         SupervisorUnparseable{"needs boolean `completion`", "{\"completion\":\"true\",\"reason\":\"r\"}"}},
        {"text outside the braces is ignored", "[{\"completion\":true}]",
         SupervisorUnparseable{"a completed response requires non-empty `reason` and forbids `message`",
                               "[{\"completion\":true}]"}},
        {"an empty message when done", "{\"completion\":true,\"reason\":\"ok\",\"message\":\"\"}",
         SupervisorUnparseable{"a completed response requires non-empty `reason` and forbids `message`",
                               "{\"completion\":true,\"reason\":\"ok\",\"message\":\"\"}"}},
        {"a blank reason when done", "{\"completion\":true,\"reason\":\"  \"}",
         SupervisorUnparseable{"a completed response requires non-empty `reason` and forbids `message`",
                               "{\"completion\":true,\"reason\":\"  \"}"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judging::parse_supervisor_answer(c.answer), c.decision) << c.name;
    }
    const auto decision = judging::parse_supervisor_answer(two_objects);
    const auto* failed = std::get_if<SupervisorUnparseable>(&decision);
    ASSERT_NE(failed, nullptr);
    // The detail after this prefix comes from the JSON parser, which is why the case stands
    // outside the table of exact decisions.
    EXPECT_TRUE(failed->error.starts_with("not valid JSON: ")) << failed->error;
    // The decision carries the whole answer as received, not a part cut out of it.
    EXPECT_EQ(failed->last_answer, two_objects);
}

// A supervisor whose answers the test scripts, recording every prompt.
struct ScriptedSupervisor {
    // Holds results rather than plain answers, so a script can also contain a failed ask. It needs
    // at least as many entries as the loop makes asks, because front() on an empty deque is
    // undefined.
    std::deque<provider::Result<TurnAnswer>> answers;
    std::vector<std::string> prompts;
    std::vector<std::string> warnings;
    // Returned by the callback whenever the loop asks whether the turn was redirected; it stays
    // fixed for a whole run.
    bool redirected = false;

    // Runs the loop on the fixed prompt "PROMPT". The three callbacks capture this object, so the
    // answers, prompts and warnings can be inspected once it returns.
    provider::Result<provider::SupervisorReply> run()
    {
        return judging::supervise_reasking(
            "PROMPT",
            [this](const std::string& prompt) {
                prompts.push_back(prompt);
                // The answer is moved out before pop_front, which destroys the element.
                auto next = std::move(answers.front());
                answers.pop_front();
                return next;
            },
            [this] { return redirected; }, [this](std::string_view line) { warnings.emplace_back(line); });
    }
};

// Without a token count the usage is left absent, not set to zero, so tests can tell the two apart
// in the merged result.
TurnAnswer answer(std::string text, std::optional<std::uint64_t> input_tokens = std::nullopt)
{
    std::optional<report::Usage> usage;
    if (input_tokens) {
        usage.emplace();
        usage->input_tokens = input_tokens;
    }
    return TurnAnswer{std::move(text), usage};
}

const std::string no_instruction = "{\"completion\":false,\"reason\":\"unsure\"}";
const std::string garbled = "no idea";

// The limit is three asks: the first and two re-asks. Each correction is added to the original
// prompt and not to the previous one, so the third prompt holds a single correction. This kind of
// failure gives no warning.
TEST(SupervisorReasking, ThreeAnswersWithoutInstructionAskThreeTimesSilently)
{
    ScriptedSupervisor supervisor;
    supervisor.answers = {answer(no_instruction), answer(no_instruction), answer(no_instruction)};
    auto reply = supervisor.run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->decision, provider::SupervisorDecision(provider::SupervisorNoInstruction{"unsure"}));
    EXPECT_EQ(reply->usage, std::nullopt);
    EXPECT_EQ(supervisor.prompts, (std::vector<std::string>{"PROMPT", "PROMPT" + no_instruction_correction,
                                                             "PROMPT" + no_instruction_correction}));
    EXPECT_TRUE(supervisor.warnings.empty());
}

TEST(SupervisorReasking, UnparseableAnswersWarnBeforeEachReask)
{
    for (const bool redirected : {false, true}) {
        ScriptedSupervisor supervisor;
        supervisor.redirected = redirected;
        // The correction depends on the latest answer. The garbled first answer warns and picks
        // the parse correction, the second silently picks the no-instruction one, and the garbled
        // third ends the run without a warning because no ask follows it.
        supervisor.answers = {answer(garbled), answer(no_instruction), answer(garbled)};
        auto reply = supervisor.run();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->decision,
                  provider::SupervisorDecision(provider::SupervisorUnparseable{"not a JSON object", garbled}));
        const std::string correction = redirected ? redirected_correction : unparseable_correction;
        EXPECT_EQ(supervisor.prompts, (std::vector<std::string>{"PROMPT", "PROMPT" + correction,
                                                                 "PROMPT" + no_instruction_correction}));
        const std::string subject =
            redirected ? "this supervisor turn was redirected and its answer" : "the supervisor's answer";
        EXPECT_EQ(supervisor.warnings,
                  (std::vector<std::string>{"quorvel: warning \u2014 " + subject
                                            + " did not parse (not a JSON object); asking again (re-ask 1 of 2). "
                                              "That is another judge invocation, on the run's usage and "
                                              "telemetry.\n"}));
    }

    // Three garbled answers leave two re-asks between them, hence two warnings, the second
    // numbered 2 of 2.
    ScriptedSupervisor thrice;
    thrice.answers = {answer(garbled), answer(garbled), answer(garbled)};
    ASSERT_TRUE(thrice.run());
    ASSERT_EQ(thrice.warnings.size(), 2u);
    EXPECT_NE(thrice.warnings[1].find("(re-ask 2 of 2)"), std::string::npos);
}

TEST(SupervisorReasking, AUsableAnswerEndsTheLoopWithTheUsageOfEveryAsk)
{
    ScriptedSupervisor supervisor;
    report::Usage costed;
    costed.cost_usd = 0.25;
    // The two asks report different members: 10 input tokens, then a cost of 0.25. The merged
    // usage has both, and output_tokens, which neither reported, stays absent instead of becoming
    // 0.
    supervisor.answers = {answer(garbled, 10), TurnAnswer{"{\"completion\":true,\"reason\":\"done\"}", costed}};
    auto reply = supervisor.run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->decision, provider::SupervisorDecision(provider::SupervisorDone{"done"}));
    ASSERT_TRUE(reply->usage);
    EXPECT_EQ(reply->usage->input_tokens, 10u);
    EXPECT_EQ(reply->usage->cost_usd, 0.25);
    EXPECT_EQ(reply->usage->output_tokens, std::nullopt);
    EXPECT_EQ(supervisor.prompts.size(), 2u);

    ScriptedSupervisor empty_usage;
    empty_usage.answers = {TurnAnswer{"{\"completion\":false,\"message\":\"go\"}", report::Usage{}}};
    auto continued = empty_usage.run();
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->usage, std::nullopt) << "usage without members is no usage";

    // The sum saturates. Plain 64-bit addition of 5 to UINT64_MAX would wrap round to 4; the third
    // answer has no usage and leaves the total alone.
    ScriptedSupervisor saturating;
    saturating.answers = {answer(no_instruction, UINT64_MAX), answer(no_instruction, 5), answer(no_instruction)};
    EXPECT_EQ(saturating.run()->usage->input_tokens, UINT64_MAX);
}

// A failed ask ends the loop at once although one re-ask is left. Its error comes back unchanged,
// and the earlier garbled answer does not replace it.
TEST(SupervisorReasking, AFailedAskIsTheDecision)
{
    ScriptedSupervisor supervisor;
    supervisor.answers = {answer(garbled, 3),
                          std::unexpected(ProviderError::unclassified("supervisor", "harness crashed"))};
    auto reply = supervisor.run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ProviderError::unclassified("supervisor", "harness crashed"));
}

}  // namespace
