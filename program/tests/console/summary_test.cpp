/*
 * Checks the closing block that the console prints when a run ends, as well as the smaller
 * functions for its usage counters, its eval lines and the rule shown for a failed run. The tests
 * fill a Finished value by hand and compare the whole text, so the order of the lines, the line
 * breaks and the width of the header are all fixed here. Optional parts leave their line out when
 * absent, except usage, which then says that none was reported.
 */
#include <string>

#include <gtest/gtest.h>

#include "console/summary.hpp"

using namespace quorvel::console;
using quorvel::report::Message;
using quorvel::report::Role;
using quorvel::report::Usage;
using quorvel::watch::Finished;
using quorvel::watch::FinishedCheck;
using quorvel::watch::FinishedEval;

namespace {

// Counts characters and not bytes: the dash is a multi-byte character, so it is appended as a
// string.
std::string dashes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "─";
    }
    return out;
}

// Only the roles matter to the callers, since the header counts the assistant messages as turns.
// The content is the same filler in each message.
Finished finished_with_messages(std::initializer_list<Role> roles)
{
    Finished finished;
    for (Role role : roles) {
        finished.report.transcript.messages.push_back(Message{.role = role, .content = "m"});
    }
    return finished;
}

}  // namespace

TEST(ConsoleSummary, AFullSummary)
{
    // Four messages but two from the assistant, hence "2 turns" in the header.
    Finished finished = finished_with_messages({Role::user, Role::assistant, Role::user, Role::assistant});
    finished.completed = true;
    finished.elapsed_ms = 61000;
    // The line break in the condition is kept in the printed line, while the escape character in
    // the second eval name below becomes a blank.
    finished.done_when = FinishedCheck{"tests\npass", true};
    // A boolean eval prints PASS or FAIL and a numeric one its score, with 8.0 shortened to 8. An
    // empty reason also drops the dash before it.
    finished.evals = {{FinishedEval::Boolean{"builds", true, "it builds"}},
                      {FinishedEval::Boolean{"no\x1bwarnings", false, ""}},
                      {FinishedEval::Numeric{"style", 7.5, "tidy"}},
                      {FinishedEval::Numeric{"size", 8.0, ""}}};
    // The cost is printed with four decimals, so 0.01234 becomes $0.0123.
    finished.report.usage = Usage{.input_tokens = 1200, .output_tokens = 300, .cost_usd = 0.01234};
    finished.report.assessment = "\n Good work.\nTwo nits.\n";

    // The header text takes 41 characters with its blanks, which leaves 23 dashes up to 64. The
    // second line of the assessment is indented by 12, the width of "Assessment: ".
    EXPECT_EQ(summary(finished), "── done: completed after 2 turns (1m01s) " + dashes(23) + "\n" +
                                     "Status: completed\n"
                                     "Completion: \"tests\npass\" — satisfied\n"
                                     "Usage: input=1200 output=300 cost=$0.0123\n"
                                     "Eval: [PASS] builds — it builds\n"
                                     "Eval: [FAIL] no warnings\n"
                                     "Eval: [7.5] style — tidy\n"
                                     "Eval: [8] size\n"
                                     "Assessment: Good work.\n"
                                     "            Two nits.\n");
}

TEST(ConsoleSummary, TurnsStatusAndUsageLines)
{
    struct Row {
        const char* name;
        Finished finished;
        std::string expected;
    };
    Finished none = finished_with_messages({});
    Finished one = finished_with_messages({Role::user, Role::assistant});
    one.elapsed_ms = 999;
    Finished settled = finished_with_messages({});
    settled.report.settled_reason = "gave\rup";
    // Sets the cap flag together with a settled reason to show that the reason wins and the cap is
    // not mentioned.
    settled.hit_max_turns = true;
    Finished capped = finished_with_messages({});
    capped.hit_max_turns = true;
    capped.max_turns = 6;
    capped.report.usage = Usage{.cost_usd = 0.5};
    Finished empty_usage = finished_with_messages({});
    // A usage value with no counter set must read the same as no usage at all.
    empty_usage.report.usage = Usage{};
    empty_usage.done_when = FinishedCheck{"done", false};
    const Row rows[] = {
        {"no worker message", none,
         "── done: incomplete after 0 turns (0ms) " + dashes(24) +
             "\nStatus: incomplete\nUsage: none reported\n"},
        {"one worker message", one,
         "── done: incomplete after 1 turn (999ms) " + dashes(23) +
             "\nStatus: incomplete\nUsage: none reported\n"},
        {"settled reason first, sanitized", settled,
         "── done: incomplete after 0 turns (0ms) " + dashes(24) +
             "\nStatus: incomplete — gave up\nUsage: none reported\n"},
        {"turn cap, cost alone", capped,
         "── done: incomplete after 0 turns (0ms) " + dashes(24) +
             "\nStatus: incomplete — hit the turn cap (6)\nUsage: cost=$0.5000\n"},
        {"usage with nothing in it, unmet completion", empty_usage,
         "── done: incomplete after 0 turns (0ms) " + dashes(24) +
             "\nStatus: incomplete\nCompletion: \"done\" — not satisfied\nUsage: none reported\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(summary(row.finished), row.expected) << row.name;
    }
}

TEST(ConsoleSummary, UsageCountersInOrder)
{
    // Unlike the tokens, the cost is rounded to four decimals: 1.23456 gives 1.2346.
    EXPECT_EQ(usage_text(Usage{.input_tokens = 1,
                               .output_tokens = 2,
                               .cache_read_tokens = 3,
                               .cache_write_tokens = 4,
                               .cost_usd = 1.23456}),
              "input=1 output=2 cache_read=3 cache_write=4 cost=$1.2346");
}

TEST(ConsoleSummary, NumericScoresNeverUseAnExponent)
{
    // At this size, and for small fractions, default number formatting may switch to an exponent.
    // The score has to come out in plain digits.
    EXPECT_EQ(eval_line({FinishedEval::Numeric{"c", 1e16, ""}}), "[10000000000000000] c");
    EXPECT_EQ(eval_line({FinishedEval::Numeric{"c", 0.001, ""}}), "[0.001] c");
    EXPECT_EQ(eval_line({FinishedEval::Numeric{"c", -2.25, "r"}}), "[-2.25] c — r");
}

TEST(ConsoleFailureText, OneRuleOfTheMessagesFirstLine)
{
    // The text before the dashes is 63 characters long, which would leave room for one dash, but a
    // rule ends in at least two, so this line is 65 long. The "stack" line is only counted.
    EXPECT_EQ(failure_text("run failed: provider error (worker): boom\nstack"),
              "── failed: run failed: provider error (worker): boom (+1 line) " + dashes(2));
    EXPECT_EQ(failure_text("config error: x"), "── failed: config error: x " + dashes(64 - 27));
}
