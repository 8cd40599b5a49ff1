// What `quorvel watch` shows for each journal line, and when it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "watch/line_handler.hpp"
#include "watch_support.hpp"

namespace {

using namespace quorvel;
using cli::Format;
using watch::LineAnswer;
using watch_test::failure_line;
using watch_test::finished_with;
using watch_test::record_line;

struct Written {
    std::string text;
    int calls = 0;
};

std::string dashes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "─";
    }
    return out;
}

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
    const std::string result_300 = record_line("result", finished_with(300));
    const std::string failure = failure_line("the provider\nfell over");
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
            if (!c.answer) {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().to_string(), c.text_output);
                EXPECT_EQ(written.text, "");
                continue;
            }
            ASSERT_TRUE(answer) << answer.error().to_string();
            EXPECT_EQ(*answer, *c.answer);
            EXPECT_EQ(written.text, format == Format::json ? c.line + "\n" : c.text_output);
            EXPECT_EQ(written.calls, 1) << "every line is flushed, shown or not";
        }
    }
}

TEST(WatchLineHandler, AWorkersReplyIsShownWhenItsTurnCloses)
{
    Written written;
    auto handler = handler_into(written, Format::text);
    const char* lines[] = {
        R"({"type":"turn_opened","turn":1,"role":"assistant","instruction":"do it"})",
        R"({"type":"message","turn":1,"role":"assistant","text":"\n  all done\nmore"})",
        R"({"type":"turn_closed","turn":1,"role":"user","started_at":"2025-01-01T00:00:00.000Z","finished_at":"2025-01-01T00:00:01.000Z"})",
        R"({"type":"turn_closed","turn":1,"role":"assistant","started_at":"2025-01-01T00:00:00.000Z","finished_at":"2025-01-01T00:00:01.000Z"})",
    };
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
    EXPECT_EQ(written.text, "{\"type\":\"x\",\"s\":\"a\\u009b[2J\\u007f\xC2\xA0\"}\n");
}

TEST(WatchLineHandler, AFailedWriteIsTheWatchsError)
{
    auto handler = watch::line_handler(Format::json, [](std::string_view) -> std::expected<void, cli::CliError> {
        return std::unexpected(cli::CliError::io(platform::OsError{32, "Broken pipe (os error 32)"}));
    });
    auto answer = handler(R"({"type":"weather"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "Broken pipe (os error 32)");
}

}  // namespace
