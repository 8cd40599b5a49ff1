// What `quorvel watch` shows for each journal line, and when it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "console/summary.hpp"
#include "watch/line_handler.hpp"
#include "watch_support.hpp"

namespace {

using namespace quorvel;
using cli::Format;
using watch::LineAnswer;
using watch_test::failure_line;
using watch_test::finished_with;
using watch_test::record_line;

// Collects what a handler writes. The calls are counted apart from the text because a write of
// empty text leaves no other trace.
struct Written {
    std::string text;
    int calls = 0;
};

// The character takes three bytes in UTF-8, so it is appended as a string; count is the number of
// characters, not of bytes.
std::string dashes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "─";
    }
    return out;
}

// The handler keeps a reference to written, which therefore has to outlive it.
watch::LineHandler handler_into(Written& written, Format format)
{
    return watch::line_handler(format, [&written](std::string_view text) -> std::expected<void, cli::CliError> {
        written.text.append(text);
        ++written.calls;
        return {};
    });
}

TEST(WatchLineHandler, EachKindOfLineInEachFormat)
{
    const std::string result_1 = record_line("result", finished_with(1, false));
    // An exit status on POSIX systems keeps only eight bits, which would make 44 of 300. The
    // handler must pass on the full number from the record.
    const std::string result_300 = record_line("result", finished_with(300));
    const std::string failure = failure_line("the provider\nfell over");
    // Header lines are filled with dashes to 64 characters: "── done: incomplete after 0 turns
    // (0ms) " takes 40 and gets 24 more, the shorter "completed" takes 39 and gets 25. Of a
    // message with several lines only the first is shown and the rest are counted. The escape
    // character in the judge's name comes out as a space. In the line that is not JSON the object
    // ends at column 17, so the first trailing character is at column 19.
    const struct {
        const char* what;
        std::string line;
        std::optional<LineAnswer> answer;  // none: an error
        std::string text_output;           // or the error's text
    } cases[] = {
        {"result", result_1, LineAnswer::stop(1),
         "── done: incomplete after 0 turns (0ms) " + dashes(24) +
             "\nStatus: incomplete\nUsage: none reported\nEval: [FAIL] tests pass — ran them\n"},
        {"result code beyond a status", result_300, LineAnswer::stop(300),
         "── done: completed after 0 turns (0ms) " + dashes(25) +
             "\nStatus: completed\nUsage: none reported\nEval: [FAIL] tests pass — ran them\n"},
        {"failure", failure, LineAnswer::stop(2), "── failed: the provider (+1 line) " + dashes(30) + "\n"},
        {"unknown observation", R"({"type":"weather","sky":"grey"})", LineAnswer::go_on(), ""},
        {"observation without a type", R"({"role":"user","text":"x"})", LineAnswer::go_on(), ""},
        {"judge decision", R"({"type":"judge_decided","turn":1,"judge":"j\u001b1","kind":"k","decision":"done","reason":""})",
         LineAnswer::go_on(), "j 1  done\n"},
        {"not JSON", R"({"type":"result"} trailing)", std::nullopt,
         "config error: the watch stream is unreadable: trailing characters at line 1 column 19"},
        {"result without a report", R"({"type":"result","exit_code":0,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1})",
         std::nullopt, "config error: the watch stream's result is unreadable: missing field `report`"},
        {"failure without an error", R"({"type":"failure","schema_version":14})", std::nullopt,
         "config error: the watch stream's failure is unreadable: missing field `error`"},
    };
    for (const auto& c : cases) {
        for (const Format format : {Format::text, Format::json}) {
            SCOPED_TRACE(std::string(c.what) + (format == Format::json ? " (json)" : " (text)"));
            Written written;
            auto answer = handler_into(written, format)(c.line);
            // An unreadable line gives the same error in both formats, so the JSON format parses
            // lines too and does not merely copy them. Nothing may have been written by then.
            if (!c.answer) {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().to_string(), c.text_output);
                EXPECT_EQ(written.text, "");
                continue;
            }
            ASSERT_TRUE(answer) << answer.error().to_string();
            EXPECT_EQ(*answer, *c.answer);
            // The JSON format repeats even the lines that the text format leaves out, such as the
            // unknown observation.
            EXPECT_EQ(written.text, format == Format::json ? c.line + "\n" : c.text_output);
            EXPECT_EQ(written.calls, 1) << "every line is flushed, shown or not";
        }
    }
}

TEST(WatchLineHandler, AWorkersReplyIsShownWhenItsTurnCloses)
{
    Written written;
    // One handler has to take all the lines, since it keeps the instruction and the reply from
    // earlier lines until the turn closes.
    auto handler = handler_into(written, Format::text);
    const char* lines[] = {
        R"({"type":"turn_opened","turn":1,"role":"assistant","instruction":"do it"})",
        R"({"type":"message","turn":1,"role":"assistant","text":"\n  all done\nmore"})",
        R"({"type":"turn_closed","turn":1,"role":"user","started_at":"2025-01-01T00:00:00.000Z","finished_at":"2025-01-01T00:00:01.000Z"})",
        R"({"type":"turn_closed","turn":1,"role":"assistant","started_at":"2025-01-01T00:00:00.000Z","finished_at":"2025-01-01T00:00:01.000Z"})",
    };
    // The user's turn_closed comes first and must not print the worker's result. The assistant's
    // then does, with one second taken from its two times, and the reply cut to its first line
    // that is not blank: "all done", with "more" counted as the one further line.
    for (const char* line : lines) {
        auto answer = handler(line);
        ASSERT_TRUE(answer) << answer.error().to_string();
        EXPECT_FALSE(answer->ended);
    }
    EXPECT_EQ(written.text, "── turn 1 · worker " + dashes(45) + "\ntask: do it\n  done in 1s · all done (+1 line)\n");
}

TEST(WatchLineHandler, EchoedLinesCarryNoRawControlCharacters)
{
    // U+009B is a terminal's one-byte control sequence introducer; written
    // as an escape, the line reads back the same.
    Written written;
    auto answer = handler_into(written, Format::json)("{\"type\":\"x\",\"s\":\"a\xC2\x9B[2J\x7F\xC2\xA0\"}");
    ASSERT_TRUE(answer);
    // U+009B and U+007F are control characters and become escapes. U+00A0 lies just past the
    // control range, which ends at U+009F, and keeps its two bytes.
    EXPECT_EQ(written.text, "{\"type\":\"x\",\"s\":\"a\\u009b[2J\\u007f\xC2\xA0\"}\n");
}

// Usage sums at the top of their range: the journal's result line carries
// no non-finite number, and `quorvel watch` shows the summary the run showed
// from its own record.
TEST(WatchLineHandler, UsageAtTheTopReadsAsTheRunShowedIt)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // A cost that is not finite is left out of the usage line while the token counts beside it
    // stay. Where the cost was the only figure, nothing is left and the line says "none reported".
    const struct {
        const char* what;
        report::Usage usage;
        const char* usage_line;
    } cases[] = {
        {"infinite cost", {.input_tokens = top, .output_tokens = top, .cost_usd = std::numeric_limits<double>::infinity()},
         "Usage: input=18446744073709551615 output=18446744073709551615\n"},
        {"cost no number", {.cost_usd = std::numeric_limits<double>::quiet_NaN()}, "Usage: none reported\n"},
        {"negative infinite cost", {.cache_read_tokens = top, .cost_usd = -std::numeric_limits<double>::infinity()},
         "Usage: cache_read=18446744073709551615\n"},
        {"finite cost", {.cost_usd = 1.5}, "Usage: cost=$1.5000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        watch::Finished finished = finished_with(0);
        // The usage has to be set before the line is made, so that the line and the live summary
        // come from the same record.
        finished.report.usage = c.usage;
        const std::string line = record_line("result", finished);

        // The handler reads the line as strict JSON: a non-finite number in
        // it would make the watch stream unreadable.
        Written written;
        auto answer = handler_into(written, Format::text)(line);
        ASSERT_TRUE(answer) << answer.error().to_string();
        // The live summary is made from the record in memory, which still holds the non-finite
        // cost, while the handler has only what the line could carry.
        const std::string live = console::summary(finished);
        EXPECT_EQ(written.text, live);
        // Equal texts could both be wrong, so the usage line is also checked against its expected
        // wording.
        EXPECT_NE(live.find(c.usage_line), std::string::npos) << live;
    }
}

TEST(WatchLineHandler, AFailedWriteIsTheWatchsError)
{
    auto handler = watch::line_handler(Format::json, [](std::string_view) -> std::expected<void, cli::CliError> {
        return std::unexpected(cli::CliError::io(platform::OsError{32, "Broken pipe (os error 32)"}));
    });
    // A line of this type would otherwise let the watch go on, so the error can come only from the
    // write. It is passed on as it is, without the "config error" prefix that unreadable lines
    // get.
    auto answer = handler(R"({"type":"weather"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "Broken pipe (os error 32)");
}

}  // namespace
