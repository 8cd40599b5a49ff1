/*
 * Checks the one-line text that tells a user why a run failed, and the cleaning, masking and
 * cutting of the harness output quoted in it. Small helpers build results and reports,
 * failure_summary turns them into a sentence, and the tests compare that sentence whole or only
 * its quoted end. clean_quote, quote_tail and tail_excerpt are also called directly, where the
 * sentence around the quote would hide which rule applied. Tests about masking must call
 * remember_secrets before they quote, since a key is masked only once it is known.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/run/failure_summary.hpp"
#include "text/secret_mask.hpp"

namespace {

using tavrin_core::domain::events::Status;
using tavrin_core::domain::history::RunWork;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::io::run::failure_summary;
using tavrin_core::io::run::FallbackReport;
using tavrin_core::io::run::FallThrough;
using tavrin_core::io::run::FallThroughReason;
using tavrin_core::io::run::RunReport;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::clean_quote;
using tavrin_core::io::run::quote_tail;
using tavrin_core::io::run::tail_excerpt;

RunResult result(std::string id, Status status, bool available = true)
{
    RunResult r;
    // The copy into harness must come before the move on the next line, which leaves id without a
    // dependable value.
    r.harness = id;
    r.harness_id = std::move(id);
    r.status = status;
    r.available = available;
    return r;
}

// Without a fallback the summary counts results; with one it describes the chain instead, so the
// default argument selects the counting form.
RunReport report_of(std::vector<RunResult> results, std::optional<FallbackReport> fallback = std::nullopt)
{
    RunReport report;
    report.results = std::move(results);
    report.fallback = std::move(fallback);
    return report;
}

// Ten characters and a line feed: "line-00042".
std::string fmt_line(int i)
{
    std::string digits = std::to_string(i);
    // The number is padded to five digits, so i must have at most five: the subtraction is
    // unsigned and would wrap for more. For 42 it adds three zeros.
    return "line-" + std::string(5 - digits.size(), '0') + digits + "\n";
}

const std::string chain_prefix = "tavrin: fallback harness `codex` ";
// Besides being expected text, this is the marker the tests search for to find where the quote
// starts, so it has to match the summary byte for byte, dash included.
const std::string chain_middle = " — so the chain stopped there and tried no candidate after it; it said: ";

TEST(FailureSummary, CountsTheRunsThatDidNotSucceed)
{
    auto invalid = result("goose", Status::ok);
    // A status of ok is not enough: an answer that failed its schema counts as a failure, which
    // makes the first row 2/3 and not 1/3.
    invalid.schema_valid = false;
    auto classified = result("qwen", Status::ok);
    classified.failure_kind = FailureKind::rate_limit;
    struct Row {
        const char* name;
        std::vector<RunResult> results;
        // Decides whether a harness that is not installed counts as a failure. The same two
        // results give 0/2 without it and 1/2 with it, while a skipped harness that is installed
        // counts in neither case.
        bool require_available;
        std::string expected;
    };
    const Row rows[] = {
        {"a timeout and a schema failure", {result("codex", Status::timeout), invalid, result("cursor", Status::ok)}, false, "2/3"},
        {"no results", {}, false, "0/0"},
        {"a failure kind on an ok run", {classified}, false, "1/1"},
        {"not installed, not required", {result("codex", Status::skipped, false), result("goose", Status::ok)}, false, "0/2"},
        {"not installed, required, next to a run", {result("codex", Status::skipped, false), result("goose", Status::ok)}, true, "1/2"},
        {"planned and skipped-but-installed", {result("codex", Status::planned), result("goose", Status::skipped)}, true, "0/2"},
        {"each failing status", {result("a", Status::nonzero), result("b", Status::cancelled), result("c", Status::spawn_error)}, false, "3/3"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(failure_summary(report_of(row.results), row.require_available),
                  "tavrin: " + row.expected + " harness run(s) did not succeed (see results[].status and results[].error)")
            << row.name;
    }
}

TEST(FailureSummary, NamesEachHarnessNotInstalledOnce)
{
    // When all results are uninstalled and availability is required, the count gives way to a list
    // of names. The second codex adds nothing, and the names keep the order in which they first
    // appear.
    const auto report = report_of({result("codex", Status::skipped, false), result("goose", Status::skipped, false),
                                   result("codex", Status::skipped, false)});
    EXPECT_EQ(failure_summary(report, true),
              "tavrin: no selected harness could be run — not installed: codex, goose; nothing executed");
}

TEST(FailureSummary, ListsEveryFallbackCandidateThatFailedToStart)
{
    FallbackReport fallback;
    // No candidate ran here, so ran stays unset and results is empty. The summary then lists each
    // entry in chain order, with its reason spelled with hyphens.
    fallback.fell_through = {{"codex", FallThroughReason::not_installed},
                             {"goose", FallThroughReason::spawn_error},
                             {"qwen", FallThroughReason::rate_limit}};
    EXPECT_EQ(failure_summary(report_of({}, fallback), false),
              "tavrin: no selected harness could be run — all 3 fallback candidate(s) failed to start "
              "(codex [not-installed], goose [spawn-error], qwen [rate-limit]); nothing executed");
}

TEST(FailureSummary, AStoppedChainQuotesWhatItsLastCandidateSaid)
{
    FallbackReport fallback;
    // Naming a candidate that ran switches the summary from the list of failed starts to the
    // sentence about a stopped chain.
    fallback.ran = "codex";

    auto errored = result("codex", Status::nonzero);
    errored.exit_code = 2;
    // Both error and stderr are filled to show the order of choice: the error is quoted and the
    // stderr line does not appear.
    errored.error = "the error";
    errored.stderr_text = "stderr line\n";
    auto schema = result("codex", Status::ok);
    // This result has a failure kind but no exit code, so the brackets name the first and leave
    // out the second.
    schema.failure_kind = FailureKind::rate_limit;
    schema.schema_error = "missing `a`";
    auto silent = result("codex", Status::nonzero);
    // A negative exit code is still printed. Streams holding only white space count as empty,
    // which leads to the wording for a harness that wrote nothing.
    silent.exit_code = -1;
    silent.stderr_text = " \n\t\n";
    silent.stdout_text = "\n";
    auto worked = result("codex", Status::timeout);
    // Work already done changes the opening clause. With no error and no stderr the quote falls
    // back to stdout and carries a label saying so.
    worked.work = RunWork::done;
    worked.stdout_text = "last words\n";
    worked.error.reset();

    struct Row {
        const char* name;
        RunResult last;
        bool without_work;
        std::string expected;
    };
    const Row rows[] = {
        {"its error over its stderr", errored, false, "ran but did not succeed (status nonzero, exit 2)" + chain_middle + "the error"},
        {"the schema's complaint", schema, false,
         "ran but did not succeed (status ok, failure_kind rate_limit)" + chain_middle +
             "the answer did not conform to the schema: missing `a`"},
        {"nothing at all", silent, false,
         "ran but did not succeed (status nonzero, exit -1)" + chain_middle + "nothing — it wrote no error, no stderr and no stdout"},
        {"its stdout after work", worked, false,
         "did the task's work and did not succeed, for a cause it could not classify (status timeout)" + chain_middle +
             "(stdout) last words"},
        {"nothing to show", errored, true,
         "failed with nothing to show for it — no tool call, no billed usage, and no cause it could classify (status nonzero, exit 2)" +
             chain_middle + "the error"},
    };
    for (const Row& row : rows) {
        FallbackReport chain = fallback;
        // The flag belongs to the chain and not to the result, so the same errored result gives
        // two different sentences in the first and last rows.
        chain.stopped_without_work = row.without_work;
        // A successful goose result stands in front to show that the quote comes from the last
        // result in the report, not from the first.
        EXPECT_EQ(failure_summary(report_of({result("goose", Status::ok), row.last}, chain), false), chain_prefix + row.expected)
            << row.name;
    }

    // With no results there is nothing to describe or quote: the brackets and the quote stay
    // empty, and the sentence is still built without reading a last result.
    EXPECT_EQ(failure_summary(report_of({}, fallback), false),
              "tavrin: fallback harness `codex` ran but did not succeed () — so the chain stopped there and tried no candidate after it; it said: ");
}

TEST(FailureSummary, QuotedTextIsCollapsedStrippedAndCut)
{
    FallbackReport fallback;
    fallback.ran = "codex";
    auto quoted = [&](std::string error) {
        auto last = result("codex", Status::nonzero);
        last.error = std::move(error);
        const std::string summary = failure_summary(report_of({last}, fallback), false);
        return summary.substr(summary.find(chain_middle) + chain_middle.size());
    };
    // Tabs, line feeds and the two-byte next-line character become single spaces. The final g
    // vanishes because it ends the control sequence that the encoded 8-bit introducer before it
    // opens.
    EXPECT_EQ(quoted("  a\tb\n\nc   d \x1B[31m e\xC2\x85 f\xC2\x9Bg "), "a b c d e f");
    // The limit is 400 characters, not bytes: é takes two bytes but counts once, so 399 of the 999
    // x remain before the ellipsis.
    EXPECT_EQ(quoted("é" + std::string(999, 'x')), "é" + std::string(399, 'x') + "…");
    // Exactly 400 characters fit, so nothing is cut and no ellipsis is added.
    EXPECT_EQ(quoted(std::string(400, 'y')), std::string(400, 'y'));

    // A long last line of standard error is taken whole, then cut with the rest.
    auto last = result("codex", Status::nonzero);
    last.stderr_text = "earlier\n" + std::string(2000, 'z') + "\n";
    const std::string summary = failure_summary(report_of({last}, fallback), false);
    // The first ellipsis stands for the dropped earlier line. The label's nine characters and that
    // ellipsis use 10 of the 400, which leaves room for 390 z before the second cut.
    EXPECT_EQ(summary.substr(summary.find(chain_middle) + chain_middle.size()),
              "(stderr) …" + std::string(390, 'z') + "…");
}

TEST(FailureSummary, TailExcerptsKeepTheLastLinesThatFit)
{
    EXPECT_EQ(tail_excerpt("warn\r\n\n  fatal: no auth  \n", "(stderr) "), "(stderr) warn fatal: no auth");
    EXPECT_EQ(tail_excerpt(" \n\t\n", "(stderr) "), std::nullopt);

    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += fmt_line(i);
    }
    const auto excerpt = tail_excerpt(hundred, "(stderr) ");
    ASSERT_TRUE(excerpt);
    std::string expected = "(stderr) …";
    for (int i = 65; i < 100; ++i) {
        expected += (i == 65 ? "" : " ") + fmt_line(i).substr(0, 10);
    }
    EXPECT_EQ(*excerpt, expected) << "35 lines of 10 fit beside the label and the ellipsis";

    const std::string long_line(2000, 'z');
    // tail_excerpt itself does not shorten the last line, so all 2000 characters come back. The
    // cut to 400 belongs to the step that builds the quote.
    EXPECT_EQ(tail_excerpt("short\n" + long_line, "(stderr) "), "(stderr) …" + long_line) << "the last line is always taken";
}

TEST(FailureSummary, EscapeSequencesAreRemovedWhole)
{
    // A key split by an escape sequence is whole again once cleaned, and
    // masked then.
    platform::text::remember_secrets(
        std::vector<std::pair<std::string, std::string>>{{"QUORVEL_TEST_SPLIT_API_KEY", "sk-split-0123456789"}});
    struct Row {
        const char* name;
        std::string text;
        std::string quoted;
    };
    // Some literals are split in two because a hex escape would otherwise swallow a following
    // letter or digit that is also a hex digit. The last row needs the escape removed before
    // masking: only then do the two halves form the known key.
    const Row rows[] = {
        {"colours", "\x1B[31mred\x1B[0m text", "red text"},
        {"private parameters", "\x1B[?25lhidden cursor", "hidden cursor"},
        {"a title ended by BEL", "\x1B[2J\x1B]0;PWNED\x07 after", "after"},
        {"a link ended by ESC \\", "\x1B]8;;http://x\x1B\\link\x1B]8;;\x1B\\", "link"},
        {"a title never ended stops at its line", "\x1B]0;PWNED\nnext", "next"},
        {"a device control string", "\x1BP1$r0m\x1B\\done", "done"},
        {"a character set and two-character ones", "\x1B(Bplain\x1B" "c\x1B" "7", "plain"},
        {"a control sequence broken off", "\x1B[12\nnext", "next"},
        {"the 8-bit control sequence, encoded", "\u009B31mred", "red"},
        {"the 8-bit control sequence, a lone byte", "\x9B" "31mred", "red"},
        {"the 8-bit title and terminator", "\u009D0;title\u009C after", "after"},
        {"no double space where a character is removed", "a \u202E b\x01 c", "a b c"},
        {"a key split by an escape", "key sk-split-\x1B[0m0123456789 refused", "key [masked] refused"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(clean_quote(row.text), row.quoted) << row.name;
    }
}

TEST(FailureSummary, TheCutFallsBeforeAMaskItWouldSplit)
{
    platform::text::remember_secrets(
        std::vector<std::pair<std::string, std::string>>{{"QUORVEL_TEST_CUT_API_KEY", "sk-cut-0123456789"}});
    struct Row {
        const char* name;
        std::size_t before;  // characters before the space and the key
        std::string quoted;
    };
    // The mask is eight characters and a space precedes it. With 391 letters it ends at 391 + 1 +
    // 8 = 400 and is kept; with 392 it would end at 401, so the cut moves back to its start and
    // the quote comes out shorter than the limit.
    const Row rows[] = {
        {"the mask ends at the cut", 391, std::string(391, 'a') + " [masked]…"},
        {"the cut would fall in the mask", 395, std::string(395, 'a') + " …"},
        {"the cut falls one character into it", 392, std::string(392, 'a') + " …"},
        {"the mask starts at the cut", 399, std::string(399, 'a') + " …"},
    };
    for (const Row& row : rows) {
        // The trailing letters push each text past the limit, so a cut happens in all four rows.
        const std::string text = std::string(row.before, 'a') + " sk-cut-0123456789 " + std::string(100, 'b');
        EXPECT_EQ(clean_quote(text), row.quoted) << row.name;
    }
}

TEST(FailureSummary, WordsThatShowNothingAreNoQuote)
{
    EXPECT_EQ(clean_quote("\u202E"), "");
    EXPECT_EQ(clean_quote(" \x1B[0m\t\x07 "), "");
    // clean_quote reports nothing visible as an empty string, while the two tail functions report
    // it as no value, which lets a caller move on to another source.
    EXPECT_EQ(quote_tail("\u202E\n\x1B[2J\n"), std::nullopt);
    EXPECT_EQ(tail_excerpt("\u202E\n", "(stderr) "), std::nullopt);
    EXPECT_EQ(quote_tail("fatal: no auth\n\x1B[0m\n\u202E\n"), "fatal: no auth")
        << "a line that shows nothing is passed over like a blank one";

    // A stopped chain whose error shows nothing quotes what comes next.
    FallbackReport fallback;
    fallback.ran = "codex";
    auto last = result("codex", Status::nonzero);
    // The error is set but shows nothing once cleaned, and stderr holds only a colour code. Both
    // are passed over, so being present is not enough to be quoted.
    last.error = "\u202E";
    last.stderr_text = "\x1B[31m\n";
    last.stdout_text = "boom\n";
    const std::string summary = failure_summary(report_of({last}, fallback), false);
    EXPECT_TRUE(summary.ends_with(chain_middle + "(stdout) boom")) << summary;
}

TEST(FailureSummary, AKeyWrappedOverTwoLinesIsMaskedInBothHalves)
{
    platform::text::remember_secrets(std::vector<std::pair<std::string, std::string>>{
        {"QUORVEL_TEST_WRAPPED_TOKEN", "sk-proj-Wr4pped0123Abcd4567Efgh"}});
    // The line break becomes a space, so the whole key no longer occurs in the text. Each half is
    // masked by itself, and the full stop after the second half survives.
    EXPECT_EQ(quote_tail("401 Incorrect API key provided: sk-proj-Wr4pped0123\nAbcd4567Efgh.\n"),
              "401 Incorrect API key provided: [masked] [masked].");
}

}  // namespace
