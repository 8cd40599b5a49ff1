/*
 * Checks how the answers of several judges become one result, for verdicts, written assessments
 * and supervision decisions. Each answer carries a label, a kind, and either a reply or a provider
 * error. A lone judge's verdict or error passes through as it is, while a larger panel joins
 * reasons in judge order, each marked with its label. One failed judge fails the whole request,
 * with an error that tells how the others answered. Supervision also adds one record per judge to
 * the caller's vector, even when the request itself fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "panel/combine.hpp"

namespace {

using namespace quorvel;
using panel::JudgeAnswer;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::SupervisorReply;
using report::JudgeVerdict;

JudgeVerdict boolean(bool value, std::string reason, std::optional<report::Usage> usage = std::nullopt)
{
    return JudgeVerdict{report::JudgeValue::boolean(value), std::move(reason), std::move(usage)};
}

// Making a number yields something that must be dereferenced, unlike a boolean. This is done
// unchecked, so pass only values that `number` accepts.
JudgeVerdict score(double value, std::string reason)
{
    return JudgeVerdict{*report::JudgeValue::number(value), std::move(reason), std::nullopt};
}

// Callers name the answer type, as in `by<JudgeVerdict>(...)`, because it can't be deduced from a
// bare reply or a `std::unexpected` that still has to convert to a Result. The default kind
// "command" shows up in section headings and decision records.
template <class Answer>
JudgeAnswer<Answer> by(std::string label, provider::Result<Answer> result, std::string kind = "command")
{
    return JudgeAnswer<Answer>{std::move(label), std::move(kind), std::move(result)};
}

// An empty field means the count was not reported, which the comparisons keep apart from zero.
report::Usage usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                    std::optional<double> cost)
{
    report::Usage made;
    made.input_tokens = input;
    made.output_tokens = output;
    made.cost_usd = cost;
    return made;
}

TEST(PanelVerdicts, SeveralJudgesJoinValuesReasonsAndUsage)
{
    auto joined = panel::combine_verdicts(
        report::JudgeKind::boolean, 2,
        {by<JudgeVerdict>("a", boolean(true, "fine", usage(10, std::nullopt, 0.5))),
         by<JudgeVerdict>("b", boolean(false, "missing tests  ", usage(std::nullopt, 3, std::nullopt)))});
    ASSERT_TRUE(joined);
    // One false makes the panel false. Reasons are joined with "; " and lose their trailing
    // spaces. A usage field that only one judge reported is kept as it is: 10 input tokens from a,
    // 3 output tokens from b.
    EXPECT_EQ(*joined, boolean(false, "[a] fine; [b] missing tests", usage(10, 3, 0.5)));

    // Token totals hold at the largest count instead of wrapping round.
    auto saturated = panel::combine_verdicts(
        report::JudgeKind::boolean, 2,
        {by<JudgeVerdict>("a", boolean(true, "", usage(UINT64_MAX - 1, std::nullopt, std::nullopt))),
         by<JudgeVerdict>("b", boolean(true, "", usage(5, std::nullopt, std::nullopt)))});
    ASSERT_TRUE(saturated);
    // Wrapped round, UINT64_MAX - 1 + 5 would come out as 3. Fields that neither judge reported
    // stay empty instead of becoming zero.
    EXPECT_EQ(saturated->usage, usage(UINT64_MAX, std::nullopt, std::nullopt));

    auto smallest = panel::combine_verdicts(report::JudgeKind::numeric, 2,
                                            {by<JudgeVerdict>("a", score(7, "")), by<JudgeVerdict>("b", score(4.5, "ok"))});
    ASSERT_TRUE(smallest);
    // The lowest score wins, here 4.5 over 7. An empty reason leaves the bare label "[a]" with no
    // space after it.
    EXPECT_EQ(*smallest, score(4.5, "[a]; [b] ok"));

    // A two-judge panel in which only one judge scores numbers still labels
    // the reason.
    auto alone = panel::combine_verdicts(report::JudgeKind::numeric, 2, {by<JudgeVerdict>("t", score(3, "meh"))});
    ASSERT_TRUE(alone);
    // The count passed in is the size of the panel, not the number of answers, and it decides
    // whether the label is added.
    EXPECT_EQ(*alone, score(3, "[t] meh"));
}

TEST(PanelVerdicts, OneJudgeStandsUnchanged)
{
    // A number answering a boolean query is rejected as the wrong type in a larger panel. With one
    // judge the value, reason and usage are kept without that check and without a label.
    const JudgeVerdict number = JudgeVerdict{*report::JudgeValue::number(2), "odd", usage(1, 1, 1.0)};
    auto kept = panel::combine_verdicts(report::JudgeKind::boolean, 1, {by<JudgeVerdict>("a", number)});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, number);

    const auto error = ProviderError::with_kind("tavrin:judge", "bad line", ProviderErrorKind::protocol);
    auto failed = panel::combine_verdicts(report::JudgeKind::boolean, 1,
                                          {by<JudgeVerdict>("a", std::unexpected(error))});
    ASSERT_FALSE(failed);
    // The source stays "tavrin:judge"; a larger panel would replace it with the judge's label, as
    // in "judge[a]".
    EXPECT_EQ(failed.error(), error);
}

TEST(PanelVerdicts, Failures)
{
    struct Case {
        std::string name;
        report::JudgeKind kind;
        std::vector<JudgeAnswer<JudgeVerdict>> answers;
        ProviderError error;
    };
    std::vector<Case> cases;
    // The error takes its source and kind from the first failed judge. That is b, whose error has
    // no kind, so the timeout of c appears in the text but not as the kind. Judges that answered
    // are listed with their value and reason.
    cases.push_back({"a failed judge lists every judge",
                     report::JudgeKind::boolean,
                     {by<JudgeVerdict>("a", boolean(true, "ok")),
                      by<JudgeVerdict>("b", std::unexpected(ProviderError::invalid("x"))),
                      by<JudgeVerdict>("c", std::unexpected(ProviderError::with_kind("cmd", "late",
                                                                                     ProviderErrorKind::timeout)))},
                     ProviderError{ProviderError::Provider{
                         "judge[b]", "[a] true: ok; [b] failed: invalid input: x; [c] failed: provider error (cmd): late",
                         std::nullopt}}});
    // Here the first failure does have a kind, and the timeout carries over so that callers can
    // still tell it from other errors.
    cases.push_back({"the failed judge's kind is kept",
                     report::JudgeKind::numeric,
                     {by<JudgeVerdict>("a", std::unexpected(ProviderError::with_kind("cmd", "slow",
                                                                                     ProviderErrorKind::timeout))),
                      by<JudgeVerdict>("b", score(2.5, "fine"))},
                     ProviderError::with_kind("judge[a]", "[a] failed: provider error (cmd): slow; [b] 2.5: fine",
                                              ProviderErrorKind::timeout)});
    // A value of the wrong type is a protocol error naming the judge that gave it. The message
    // does not list the other answers, unlike that of a failed judge.
    cases.push_back({"a number for a boolean query",
                     report::JudgeKind::boolean,
                     {by<JudgeVerdict>("a", boolean(true, "ok")), by<JudgeVerdict>("b", score(1, "one"))},
                     ProviderError::with_kind("judge[b]", "verdict value has the wrong type for a boolean query",
                                              ProviderErrorKind::protocol)});
    // The same two answers as in the row above; with the other query kind the blame moves from b
    // to a.
    cases.push_back({"a boolean for a numeric query",
                     report::JudgeKind::numeric,
                     {by<JudgeVerdict>("a", boolean(true, "ok")), by<JudgeVerdict>("b", score(1, "one"))},
                     ProviderError::with_kind("judge[a]", "verdict value has the wrong type for a numeric query",
                                              ProviderErrorKind::protocol)});
    cases.push_back({"no judge scores numbers", report::JudgeKind::numeric, {},
                     ProviderError::invalid("no judge in the panel can score a number")});
    for (auto& c : cases) {
        // The rows hold from zero to three answers, but the panel size is always 3, so the rule
        // for a lone judge never applies. The answers are moved out, which is why the loop takes
        // each row by non-const reference.
        auto joined = panel::combine_verdicts(c.kind, 3, std::move(c.answers));
        ASSERT_FALSE(joined) << c.name;
        EXPECT_EQ(joined.error(), c.error) << c.name << ": " << joined.error().to_string();
    }
}

TEST(PanelAssessments, OneSectionPerJudge)
{
    using provider::AssessmentReply;
    auto joined = panel::combine_assessments(
        2, {by<AssessmentReply>("a", AssessmentReply{"A", usage(1, std::nullopt, std::nullopt)}, "tavrin"),
            by<AssessmentReply>("b", AssessmentReply{"B\n", std::nullopt}, "command")});
    ASSERT_TRUE(joined);
    // Each text ends in exactly one newline: "A" gains one and "B\n" keeps its own. A blank line
    // then separates the sections.
    EXPECT_EQ(*joined, (AssessmentReply{"## Judge `a` (tavrin)\n\nA\n\n## Judge `b` (command)\n\nB\n",
                                        usage(1, std::nullopt, std::nullopt)}));

    auto failed = panel::combine_assessments(
        2, {by<AssessmentReply>("a", AssessmentReply{"A", std::nullopt}),
            by<AssessmentReply>("b", std::unexpected(ProviderError::unclassified("assess", "empty")))});
    ASSERT_FALSE(failed);
    // A judge that succeeded is listed as having written an assessment, without its text. The
    // source "assess" gets the failed judge's label, and an unclassified error leaves the kind
    // empty.
    EXPECT_EQ(failed.error(), (ProviderError{ProviderError::Provider{
                                  "assess[b]", "[a] wrote an assessment; [b] failed: provider error (assess): empty",
                                  std::nullopt}}));

    // An empty list of answers is an error, not an empty assessment.
    EXPECT_EQ(panel::combine_assessments(2, {}).error(),
              ProviderError::invalid("no judge in the panel can write an assessment"));
}

SupervisorReply done(std::string reason)
{
    return SupervisorReply{std::nullopt, provider::SupervisorDone{std::move(reason)}};
}
SupervisorReply next(std::string message, std::string reason)
{
    return SupervisorReply{std::nullopt, provider::SupervisorContinue{std::move(message), std::move(reason)}};
}
SupervisorReply silent(std::string reason)
{
    return SupervisorReply{std::nullopt, provider::SupervisorNoInstruction{std::move(reason)}};
}
// Holds the parse error and the raw answer separately, because the merged decision joins each of
// them on its own.
SupervisorReply garbled(std::string error, std::string answer)
{
    return SupervisorReply{std::nullopt, provider::SupervisorUnparseable{std::move(error), std::move(answer)}};
}

TEST(PanelSupervision, TheStrongestDecisionWins)
{
    // With an empty reason the sentence ends right after "instruction"; otherwise the reason
    // follows in parentheses.
    const std::string silent_a =
        "## Judge `a` (command)\n\nThis judge judged the work incomplete but gave no usable instruction.";
    struct Case {
        std::string name;
        std::vector<JudgeAnswer<SupervisorReply>> answers;
        provider::SupervisorDecision decision;
    };
    std::vector<Case> cases;
    // The work counts as done only when every judge says so; the reasons are joined as they are
    // for verdicts.
    cases.push_back({"all done", {by<SupervisorReply>("a", done("r1")), by<SupervisorReply>("b", done("r2"))},
                     provider::SupervisorDone{"[a] r1; [b] r2"}});
    // The message is built only from judges that are not done, so it has a section for b alone,
    // while the reason still lists both.
    cases.push_back({"one continue among done",
                     {by<SupervisorReply>("a", done("r1"), "tavrin"), by<SupervisorReply>("b", next("m", "r2"))},
                     provider::SupervisorContinue{"## Judge `b` (command)\n\nm", "[a] r1; [b] r2"}});
    // A reason made only of whitespace counts as empty, which leaves the bare "[b]".
    cases.push_back({"no instruction beats done",
                     {by<SupervisorReply>("a", done("r1")), by<SupervisorReply>("b", silent(" \t "))},
                     provider::SupervisorNoInstruction{"[a] r1; [b]"}});
    // One usable instruction is enough to continue, and the silent and unparseable judges get a
    // stock sentence in the message. The reason " why " is trimmed on both sides there but only at
    // its end in the joined reason, hence the two spaces in "[c]  why". For d the parse error is
    // quoted, not its raw answer "t".
    cases.push_back({"continue carries every judge that is not done",
                     {by<SupervisorReply>("a", silent("")), by<SupervisorReply>("b", next("m", "")),
                      by<SupervisorReply>("c", silent(" why ")), by<SupervisorReply>("d", garbled("bad ", "t")),
                      by<SupervisorReply>("e", done("fine"))},
                     provider::SupervisorContinue{
                         silent_a + "\n\n## Judge `b` (command)\n\nm\n\n## Judge `c` (command)\n\nThis judge judged "
                                    "the work incomplete but gave no usable instruction (why).\n\n## Judge `d` "
                                    "(command)\n\nThis judge judged the work incomplete but gave no usable instruction "
                                    "(its answer did not parse: bad).",
                         "[a]; [b]; [c]  why; [d] bad; [e] fine"}});
    // Error and answer are joined from the unparseable judge only; the reason of the judge that is
    // done does not appear, unlike in the rows above.
    cases.push_back({"unparseable beats only done",
                     {by<SupervisorReply>("a", garbled("e", "t")), by<SupervisorReply>("b", done("ok"))},
                     provider::SupervisorUnparseable{"[a] e", "[a] t"}});
    for (auto& c : cases) {
        std::vector<report::JudgeDecision> decisions;
        // Counted before the call, because the answers are moved into it.
        const std::size_t judges = c.answers.size();
        auto joined = panel::combine_supervision(std::move(c.answers), decisions);
        ASSERT_TRUE(joined) << c.name;
        EXPECT_EQ(joined->decision, c.decision) << c.name;
        EXPECT_EQ(decisions.size(), judges) << c.name;
    }
}

TEST(PanelSupervision, EveryJudgeIsRecordedAndUsageSummed)
{
    // Attached to judge a only, so the records below show both cases: a carries the labels and run
    // id, while b has neither.
    provider::JudgeRun run;
    run.run_id = "01J9X";
    run.labels = {{"judge", "lint"}};
    auto a = by<SupervisorReply>("a", SupervisorReply{usage(5, std::nullopt, std::nullopt),
                                                      provider::SupervisorDone{"r1"}}, "glisk");
    a.run = run;
    auto b = by<SupervisorReply>("b", SupervisorReply{usage(std::nullopt, 2, std::nullopt),
                                                      provider::SupervisorContinue{"m", "r2"}});
    std::vector<report::JudgeDecision> decisions;
    auto joined = panel::combine_supervision({a, b}, decisions);
    ASSERT_TRUE(joined);
    // Input comes from a and output from b; the cost stays empty because neither reported one.
    EXPECT_EQ(joined->usage, usage(5, 2, std::nullopt));
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0], (report::JudgeDecision{"a", "glisk", report::Decision::done, "r1", run.labels, "01J9X",
                                                   std::nullopt, {}}));
    EXPECT_EQ(decisions[1],
              (report::JudgeDecision{"b", "command", report::Decision::continue_, "r2", {}, std::nullopt, std::nullopt, {}}));
}

TEST(PanelSupervision, AFailedJudgeFailsTheRequestButIsRecorded)
{
    std::vector<report::JudgeDecision> decisions;
    auto joined = panel::combine_supervision(
        {by<SupervisorReply>("a", done("ok")),
         by<SupervisorReply>("b", std::unexpected(ProviderError::with_kind("supervise", "boom",
                                                                           ProviderErrorKind::other)))},
        decisions);
    ASSERT_FALSE(joined);
    // In this list a judge that answered is shown by its decision and reason, "done: ok". The kind
    // of the failure is kept.
    EXPECT_EQ(joined.error(), ProviderError::with_kind(
                                  "supervise[b]", "[a] done: ok; [b] failed: provider error (supervise): boom",
                                  ProviderErrorKind::other));
    // The vector is filled although the call returned an error, so the caller can still report
    // what each judge said.
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[1].decision, report::Decision::error);
    // The record holds the error text as the judge gave it, without the "[b] failed:" prefix used
    // in the joined message.
    EXPECT_EQ(decisions[1].reason, "provider error (supervise): boom");

    std::vector<report::JudgeDecision> alone;
    auto single = panel::combine_supervision({by<SupervisorReply>("a", std::unexpected(ProviderError::invalid("x")))},
                                             alone);
    // A lone judge's error comes back unchanged, with no label added, and the judge is still
    // recorded.
    EXPECT_EQ(single.error(), ProviderError::invalid("x"));
    EXPECT_EQ(alone.size(), 1u);
}

}  // namespace
