/*
 * Checks how the JSON report of a tavrin run is read and turned into a reply. parse_run_report
 * starts from text, read_run_report from a value that is already JSON, and both give a run with an
 * optional selection into the report's results and an optional failure; reply_from_run then builds
 * the reply from the selected result. Two kinds of failure are kept apart: a report that can't be
 * read is the error of the call itself, while a harness that failed gives a readable run whose
 * failure is set. The tests take the smallest report and result from report_json.hpp and change
 * single members, so a row shows just what matters to it.
 */
#include <gtest/gtest.h>

#include "report_json.hpp"
#include "scoped_env.hpp"
#include "tavrin/report/parsed_run.hpp"

namespace quorvel::tavrin::report {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using tavrin_test::Value;

// Builds the `fallback` member of a report. `ran` is the name of the harness the chain ran, or
// null when no candidate did, and `fell_through` lists the candidates passed over, with a
// `harness` and a `reason` for each.
Value fallback(Value ran, Value fell_through = Value::array())
{
    return Value{{"ran", std::move(ran)}, {"fell_through", std::move(fell_through)}, {"stopped_without_work", false}};
}

TEST(RunReportReading, UnreadableReportsFailWithProtocolErrors)
{
    // Names a harness as the one that ran while the results stay empty. That contradiction gets
    // its own message with the harness name, not the plain "carried no results".
    auto with_fallback = tavrin_test::report();
    with_fallback["fallback"] = fallback("codex");
    const struct {
        std::string name;
        std::string text;
        // Compared as a whole. Parsing and quoting both work on trimmed text: in "nope" the `n`
        // could begin `null` and the `o` at column 2 breaks it, whereas column 2 of the raw text
        // is still a space.
        std::string message;
    } rows[] = {
        {"not JSON", "  nope \n", "tavrin report was not valid JSON: expected ident at line 1 column 2; got: nope"},
        {"empty array", "[]",
         "tavrin report had an unreadable shape: invalid length 0, expected struct RunReport with 21 elements; got: []"},
        {"no results", tavrin_test::text(tavrin_test::report()), "tavrin report carried no results"},
        {"fallback without results", tavrin_test::text(with_fallback),
         "tavrin reported fallback harness `codex` but carried no results"},
    };
    for (const auto& row : rows) {
        // The first argument names the operation and must come back in the error, which is why
        // "judge" appears on both sides.
        auto run = parse_run_report("judge", row.text);
        // A run that was read holds no error, so the row must stop here before error() is used.
        ASSERT_FALSE(run) << row.name;
        EXPECT_EQ(run.error(), ProviderError::with_kind("judge", row.message, ProviderErrorKind::protocol))
            << row.name;
    }
}

// The fallback says which harness ran, but a report may hold several results for it and for the
// candidates before it. The last result whose `harness` matches is the one that counts, and
// without a match the last result of the report is taken.
TEST(RunReportReading, SelectsTheLastResultOfTheHarnessTheChainRan)
{
    auto earlier = tavrin_test::result("codex");
    auto later = tavrin_test::result("codex");
    later["text"] = "later";
    // `harness` stays "claude" and just the id differs. A search by `harness_id` would stop at
    // index 0; index 1 is reached when a later match on `harness` outranks it.
    auto by_name = tavrin_test::result("claude");
    by_name["harness_id"] = "claude@2";

    const struct {
        std::string name;
        Value results;
        std::string ran;
        // Zero-based index into `results`: with claude, codex, codex and "codex" as the harness
        // that ran, it is 2.
        std::size_t selected;
    } rows[] = {
        {"the later of two", Value::array({tavrin_test::result("claude"), earlier, later}), "codex", 2},
        {"harness on a later result beats harness_id on an earlier",
         Value::array({tavrin_test::result("claude"), by_name}), "claude", 1},
        {"no match selects the last", Value::array({tavrin_test::result("claude"), earlier}), "gemini", 1},
    };
    for (const auto& row : rows) {
        auto value = tavrin_test::report(row.results);
        value["fallback"] = fallback(row.ran);
        auto run = read_run_report("respond", value);
        ASSERT_TRUE(run) << row.name << ": " << run.error().to_string();
        EXPECT_EQ(run->selection, row.selected) << row.name;
        // The row without a match is no failure either: the last result stands in for "gemini" and
        // its status is "ok".
        EXPECT_FALSE(run->failure) << row.name;
    }
}

// A null `ran` is not a broken report: the call succeeds, and the run has a failure but no
// selection. The failure lists the candidates in order and takes its kind from the last reason,
// here rate-limit and not not-installed.
TEST(RunReportReading, AChainThatRanNothingFailsWithTheLastReasonsKind)
{
    // One result is present, so this does not end in the "carried no results" error.
    auto value = tavrin_test::report(Value::array({tavrin_test::result("claude", "spawn-error")}));
    value["fallback"] = fallback(nullptr, Value::array({Value{{"harness", "claude"}, {"reason", "not-installed"}},
                                                        Value{{"harness", "codex"}, {"reason", "rate-limit"}}}));
    auto run = read_run_report("respond", value);
    ASSERT_TRUE(run);
    // results[0] exists, yet nothing is selected. Taking the last result is for a harness that ran
    // without a match, not for a chain that ran nothing.
    EXPECT_FALSE(run->selection);
    EXPECT_EQ(run->failure,
              ProviderError::with_kind("respond",
                                       "no tavrin fallback candidate could run the turn; all 2 candidate(s) failed to "
                                       "start (claude [not-installed], codex [rate-limit])",
                                       ProviderErrorKind::rate_limit));

    // With no reasons left to take a kind from, the failure is of kind spawn.
    value["fallback"]["fell_through"] = Value::array();
    EXPECT_EQ(read_run_report("respond", value)->failure->kind(), ProviderErrorKind::spawn);
}

// These reports have no fallback, so their one result is selected, and its status, failure kind
// and traces of work decide between an answer and a failure. A non-zero exit is forgiven when the
// harness did something: gave an answer, called a tool or used tokens.
TEST(RunReportReading, TheSelectedResultsFailureDecidesTheTurn)
{
    const struct {
        std::string name;
        // Laid over a result of status "ok", so the rows that give just a `failure_kind` also
        // prove that such a kind fails the turn without any bad status.
        Value members;
        // Empty when the turn counts as answered. Otherwise the kind follows `failure_kind` or the
        // status: skipped gives spawn, timeout gives timeout, a bare non-zero exit gives other,
        // and `tool_deferred`, which has no kind of its own, gives other too.
        std::optional<ProviderError> failure;
    } rows[] = {
        {"non-zero exit with an answer answers", Value{{"status", "nonzero"}, {"text", "done"}}, std::nullopt},
        {"non-zero exit after a tool call answers",
         Value{{"status", "nonzero"}, {"events", Value::array({Value{{"kind", "tool_call"}, {"index", 0}}})}},
         std::nullopt},
        {"non-zero exit with usage answers",
         Value{{"status", "nonzero"}, {"usage", Value{{"output_tokens", 3}}}}, std::nullopt},
        {"non-zero exit having done nothing fails in the harness's words",
         Value{{"status", "nonzero"}, {"exit_code", 1}, {"stderr", "warming up\nError loading config.toml\n"}},
         ProviderError::with_kind("user",
                                  "harness `claude` exited with code 1 having done nothing: warming up Error "
                                  "loading config.toml",
                                  ProviderErrorKind::other)},
        {"an error the report gives is the harness's words",
         Value{{"status", "nonzero"}, {"exit_code", 2}, {"error", "it said so"}},
         ProviderError::with_kind("user", "harness `claude` exited with code 2 having done nothing: it said so",
                                  ProviderErrorKind::other)},
        {"the error event of the output beats standard error",
         Value{{"status", "nonzero"},
               {"exit_code", 1},
               {"text", "API Error: Connection error."},
               {"stdout", "{\"type\":\"result\",\"is_error\":true,\"result\":\"API Error: Connection error.\"}\n"},
               {"stderr", "retrying"}},
         ProviderError::with_kind("user", "harness `claude` exited with code 1 having done nothing: API Error: "
                                          "Connection error.",
                                  ProviderErrorKind::other)},
        {"a failure kind without error text", Value{{"status", "ok"}, {"failure_kind", "tool_deferred"}},
         ProviderError::with_kind("user", "harness failed (tool_deferred)", ProviderErrorKind::other)},
        {"a failure kind keeps the error text", Value{{"failure_kind", "quota"}, {"error", "out of credits"}},
         ProviderError::with_kind("user", "out of credits", ProviderErrorKind::quota)},
        {"a failure kind whose error text shows nothing", Value{{"failure_kind", "quota"}, {"error", "\u202E"}},
         ProviderError::with_kind("user", "harness failed (quota)", ProviderErrorKind::quota)},
        {"an error text that shows nothing, then standard error",
         Value{{"status", "nonzero"}, {"exit_code", 2}, {"error", "\x1B[0m"}, {"stderr", "it said so\n"}},
         ProviderError::with_kind("user", "harness `claude` exited with code 2 having done nothing: it said so",
                                  ProviderErrorKind::other)},
        {"skipped without error text", Value{{"status", "skipped"}},
         ProviderError::with_kind("user", "harness `claude` did not run the turn: tavrin reported status `skipped`",
                                  ProviderErrorKind::spawn)},
        {"timeout with error text", Value{{"status", "timeout"}, {"error", "after 60 s"}},
         ProviderError::with_kind("user", "harness `claude` did not run the turn: after 60 s",
                                  ProviderErrorKind::timeout)},
        {"timeout after words on standard error",
         Value{{"status", "timeout"}, {"error", "after 60 s"}, {"stderr", "Error: connect ECONNREFUSED 10.0.0.9:443\n"}},
         ProviderError::with_kind("user",
                                  "harness `claude` did not run the turn: after 60 s\n"
                                  "claude said: Error: connect ECONNREFUSED 10.0.0.9:443",
                                  ProviderErrorKind::timeout)},
        {"timeout with error text that shows nothing", Value{{"status", "timeout"}, {"error", "\u202E"}},
         ProviderError::with_kind("user", "harness `claude` did not run the turn: tavrin reported status `timeout`",
                                  ProviderErrorKind::timeout)},
        {"a server overload", Value{{"failure_kind", "server_overloaded"}},
         ProviderError::with_kind("user", "harness failed (server_overloaded)", ProviderErrorKind::overloaded)},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so members set by one row don't leak into the next.
        auto result = tavrin_test::result("claude");
        result.update(row.members);
        auto run = read_run_report("user", tavrin_test::report(Value::array({result})));
        // Holds for the failing rows as well: a turn that failed is still a report that was read.
        ASSERT_TRUE(run) << row.name;
        EXPECT_EQ(run->selection, 0u) << row.name;
        // Compares two optionals, so a row without a failure also fails if the run reports one.
        EXPECT_EQ(run->failure, row.failure) << row.name;
    }
}

// A failed turn shows each failed harness's own words after its failure,
// one line a harness, whatever its failure kind: the summary of a chain
// that ran nothing, or "harness failed (auth)", tells the user nothing to do.
TEST(RunReportReading, EachFailedHarnesssOwnWordsFollowTheFailure)
{
    // Here the words sit in `error.message`, while claude's event further down has them in
    // `result`; both places are read. The escaped newline inside the message must come out as a
    // space, or qwen would take two lines.
    const std::string qwen_no_key =
        "{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true,\"error\":"
        "{\"message\":\"Missing API key for OpenAI-compatible auth.\\nSet the 'OPENAI_API_KEY' environment "
        "variable.\"}}\n";
    auto qwen = tavrin_test::result("qwen", "nonzero");
    qwen.update(Value{{"exit_code", 1}, {"failure_kind", "auth"}, {"stdout", qwen_no_key}});
    auto crush = tavrin_test::result("crush", "nonzero");
    crush.update(Value{{"exit_code", 1}, {"failure_kind", "auth"}, {"stderr", "Error: 401 Unauthorized: missing API key\n"}});
    // A harness that was not there wrote nothing, so copilot appears in the summary as
    // not-installed but gets no "said" line: three candidates, two quotes.
    auto missing = tavrin_test::result("copilot", "skipped");
    missing["available"] = false;

    auto chain = tavrin_test::report(Value::array({missing, crush, qwen}));
    // The last reason, qwen's auth, gives the failure its kind.
    chain["fallback"] = fallback(nullptr, Value::array({Value{{"harness", "copilot"}, {"reason", "not-installed"}},
                                                        Value{{"harness", "crush"}, {"reason", "auth"}},
                                                        Value{{"harness", "qwen"}, {"reason", "auth"}}}));
    auto run = read_run_report("respond", chain);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->failure,
              ProviderError::with_kind("respond",
                                       "no tavrin fallback candidate could run the turn; all 3 candidate(s) failed to "
                                       "start (copilot [not-installed], crush [auth], qwen [auth])\n"
                                       "crush said: Error: 401 Unauthorized: missing API key\n"
                                       "qwen said: Missing API key for OpenAI-compatible auth. Set the "
                                       "'OPENAI_API_KEY' environment variable.",
                                       ProviderErrorKind::auth));

    // The same rule without a chain: the general failure comes first and claude's words on the
    // next line. The middle dot is ordinary text and survives the cleaning that drops control and
    // direction marks.
    auto claude = tavrin_test::result("claude", "nonzero");
    claude.update(Value{{"exit_code", 1},
                        {"failure_kind", "auth"},
                        {"text", "Not logged in \u00b7 Please run /login"},
                        {"stdout", "{\"type\":\"result\",\"is_error\":true,\"result\":\"Not logged in \u00b7 Please run "
                                   "/login\"}\n"}});
    run = read_run_report("respond", tavrin_test::report(Value::array({claude})));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->failure, ProviderError::with_kind("respond",
                                                     "harness failed (auth)\nclaude said: Not logged in \u00b7 "
                                                     "Please run /login",
                                                     ProviderErrorKind::auth));
}

// A report's recorded error may hold what its harness said, so the failure
// quotes it as it quotes a harness's words: cut, cleaned, every key masked.
TEST(RunReportReading, ARecordedErrorIsQuotedAsAHarnesssWordsAre)
{
    test_support::ScopedEnv key("QUORVEL_TEST_REPORT_API_KEY", "sk-report-0123456789");
    auto codex = tavrin_test::result("codex", "nonzero");
    // One text that needs every step of quoting: a colour sequence in front, a key in the middle,
    // a direction mark and a newline after it, and a million letters that must be cut.
    codex.update(Value{{"exit_code", 1},
                       {"failure_kind", "auth"},
                       {"error", "\x1b[31m401 Incorrect API key provided: sk-report-0123456789\u202e\n"
                                     + std::string(1'000'000, 'E')}});
    auto run = read_run_report("respond", tavrin_test::report(Value::array({codex})));
    ASSERT_TRUE(run);
    // The escape sequence goes whole, not only its ESC.
    const std::string head = "401 Incorrect API key provided: [masked] ";
    // The limit is 400 characters of cleaned text, and the ellipsis comes on top. `head` has 41 of
    // them, its last a space made from the newline, so 359 letters follow. Counting before
    // cleaning would give another number.
    EXPECT_EQ(run->failure, ProviderError::with_kind("respond", head + std::string(400 - head.size(), 'E') + "\u2026",
                                                     ProviderErrorKind::auth));
}

// The supplemental members must describe the result that was selected, not the first in the
// report.
TEST(RunReportReading, SupplementalMembersComeFromTheSelectedResultWhenReadable)
{
    auto first = tavrin_test::result("claude");
    first["model_ms"] = 11;
    auto second = tavrin_test::result("codex");
    second["model_ms"] = 22;
    second["history_id"] = "h-2";
    auto value = tavrin_test::report(Value::array({first, second}));
    // Selects index 1. Were the first result read instead, model_ms would be 11 and there would be
    // no history id.
    value["fallback"] = fallback("codex");
    auto run = read_run_report("respond", value);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->supplemental.model_ms, 22u);
    EXPECT_EQ(run->supplemental.history_id, "h-2");

    // One member of the wrong type empties the whole supplemental part, including the `history_id`
    // that still reads well, but it does not make the report unreadable.
    value["results"][1]["model_ms"] = "slow";
    run = read_run_report("respond", value);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->supplemental, Supplemental{});
}

// reply_from_run drops events that are not about tools and leaves usage out when the report's
// usage object is empty.
TEST(RunReportReading, TheReplyKeepsOnlyToolEventsAndPresentUsage)
{
    auto result = tavrin_test::result("claude");
    result["text"] = "done";
    result["events"] = Value::array({Value{{"kind", "reasoning"}, {"index", 0}},
                                     Value{{"kind", "tool_call"}, {"name", "write"}, {"index", 1}},
                                     Value{{"kind", "tool_result"}, {"index", 2}, {"output", "ok"}}});
    auto run = read_run_report("respond", tavrin_test::report(Value::array({result})));
    ASSERT_TRUE(run);
    auto reply = reply_from_run(*run);
    EXPECT_EQ(reply.message, "done");
    EXPECT_FALSE(reply.usage);
    EXPECT_FALSE(reply.done);
    ASSERT_EQ(reply.events.size(), 2u);
    EXPECT_EQ(reply.events[0].name, "write");
    // The kept events carry the index from the report, not their place in the reply: dropping the
    // reasoning event leaves indexes 1 and 2.
    EXPECT_EQ(reply.events[1].index, 2u);

    // The run is changed in place to reach two more cases: a single token count is enough for
    // usage to be present, and a missing text becomes an empty message.
    run->report.results[0].usage.output_tokens = 7;
    run->report.results[0].text.reset();
    reply = reply_from_run(*run);
    EXPECT_EQ(reply.message, "");
    ASSERT_TRUE(reply.usage);
    EXPECT_EQ(reply.usage->output_tokens, 7u);

    // The result is still in the report, but without a selection nothing of it may reach the
    // reply.
    run->selection.reset();
    EXPECT_EQ(reply_from_run(*run), provider::AgentReply{});
}

}  // namespace
}  // namespace quorvel::tavrin::report
