// Finding a harness's final answer, and closing a per-harness result.
#include <gtest/gtest.h>

#include <string>

#include "domain/render/extract_text.hpp"
#include "io/run/run_result.hpp"

namespace {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::render::extract_text;
using tavrin_core::domain::render::ExtractedText;

// A row gives one captured output and what must be found in it. The expected value holds both the
// text and the label of the place it was taken from, so the right words found in the wrong place
// still fail. nullopt means that no answer is found.
struct AnswerCase {
    const char* name;
    OutputFormat format;
    const char* output;
    std::optional<ExtractedText> expected;
};

TEST(FinalAnswer, TriesThePlacesOfEachFormatInOrder) {
    // Both JSON line shapes are mixed on purpose: the codex message stands between two opencode
    // text parts. The parts must win, and they are joined with a newline, so "one" and " two" give
    // "one\n two" with the leading space kept. The tool part also has a text, which must not be
    // taken.
    const char* opencode =
        "{\"part\":{\"type\":\"text\",\"text\":\"one\"}}\n"
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"codex\"}}\n"
        "{\"part\":{\"type\":\"text\",\"text\":\" two\"}}\n"
        "{\"part\":{\"type\":\"tool\",\"text\":\"no\"}}\n";
    // Rows about precedence put the rival candidates in the same input, so only the order of the
    // search decides. A result that is blank or not a string is passed over: result 5 with
    // response "r" gives "r". In stream-json a result beats a text on a later line, and between
    // two texts the later one wins. Plain text is trimmed, but a stream result is not.
    const AnswerCase cases[] = {
        {"text blank", OutputFormat::text, " \n\t", std::nullopt},
        {"text trimmed", OutputFormat::text, "\n  word \n", ExtractedText{"word", "raw"}},
        {"json blank result passed over", OutputFormat::json, R"({"result":" ","text":"t"})",
         ExtractedText{"t", "json:text"}},
        {"json string", OutputFormat::json, R"( "hello" )", ExtractedText{"hello", "json:string"}},
        {"json numeric result", OutputFormat::json, R"({"result":5,"response":"r"})",
         ExtractedText{"r", "json:response"}},
        {"json opencode parts win over codex", OutputFormat::json, opencode,
         ExtractedText{"one\n two", "json:opencode-parts"}},
        {"json last agent message, blank ignored", OutputFormat::json,
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"b\"}}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" \"}}\n",
         ExtractedText{"b", "json:codex-agent-message"}},
        {"json array of documents", OutputFormat::json,
         R"([{"message":{"content":[{"type":"text","text":"x"}]}},{"message":{"content":[{"type":"text","text":"y"},{"type":"text","text":"z"}]}}])",
         ExtractedText{"y\nz", "content-blocks:text"}},
        {"message content string hides own content", OutputFormat::json,
         R"([{"message":{"content":"s"},"content":[{"type":"text","text":"own"}]}])", std::nullopt},
        {"stream result wins", OutputFormat::stream_json,
         "{\"text\":\"a\"}\n{\"result\":\"r\"}\n{\"text\":\"b\"}\n",
         ExtractedText{"r", "stream-json:result"}},
        {"stream latest key", OutputFormat::stream_json, "{\"text\":\"a\"}\n{\"text\":\"b\"}\n",
         ExtractedText{"b", "stream-json:text"}},
        {"stream blocks beat latest", OutputFormat::stream_json,
         "{\"text\":\"a\"}\n{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"blk\"}]}}\n{\"text\":\"b\"}\n",
         ExtractedText{"blk", "content-blocks:text"}},
        {"stream pretty object skipped", OutputFormat::stream_json, "{\n  \"result\": \"r\"\n}\n",
         std::nullopt},
        {"stream answer kept untrimmed", OutputFormat::stream_json, "{\"result\":\"  r \\n\"}",
         ExtractedText{"  r \n", "stream-json:result"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_text(c.output, c.format), c.expected) << c.name;
    }
}

using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::history::RunWork;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::io::run::RunResult;

// The first group of members builds the result to close; kept_kind and work are what finalize must
// leave in it.
struct FinalizeCase {
    const char* name;
    Status status;
    std::optional<std::int32_t> exit_code;
    std::optional<FailureKind> kind;
    bool tool_event;
    std::optional<FailureKind> kept_kind;
    std::optional<RunWork> work;
};

TEST(RunResultFinalize, DropsContradictedKindsAndRecordsWork) {
    // The kind is dropped only when three things meet: status ok, exit code 0 and a sign of work.
    // Rows two to four each change one condition or use tool_deferred, which survives them all.
    // Work is recorded only for a failed run that has no kind to explain it.
    const FinalizeCase cases[] = {
        {"clean run with work drops kind", Status::ok, 0, FailureKind::rate_limit, true,
         std::nullopt, std::nullopt},
        {"deferred tool kept", Status::ok, 0, FailureKind::tool_deferred, true,
         FailureKind::tool_deferred, std::nullopt},
        {"no work keeps kind", Status::ok, 0, FailureKind::auth, false, FailureKind::auth,
         std::nullopt},
        {"no exit code keeps kind", Status::ok, std::nullopt, FailureKind::auth, true,
         FailureKind::auth, std::nullopt},
        {"failed with work", Status::nonzero, 1, std::nullopt, true, std::nullopt, RunWork::done},
        {"failed without work", Status::timeout, std::nullopt, std::nullopt, false, std::nullopt,
         RunWork::none},
        {"failed with kind", Status::nonzero, 1, FailureKind::quota, true, FailureKind::quota,
         std::nullopt},
        {"ok clears work", Status::ok, 0, std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row starts with work set to done, so a row expecting nullopt proves that finalize
        // clears an old value, and the timeout row proves that it replaces done with none.
        RunResult result{.status = c.status, .exit_code = c.exit_code, .failure_kind = c.kind,
                         .work = RunWork::done};
        // The source is set only along with a kind, which lets the check below demand that the two
        // are kept or dropped together.
        if (c.kind) {
            result.failure_kind_source = "stdout";
        }
        // A single tool call is the only sign of work these rows give; without it the result has
        // no events, text or usage.
        if (c.tool_event) {
            result.events = std::vector{ActionEvent{.kind = "tool_call"}};
        }
        RunResult closed = RunResult::finalize(result);
        EXPECT_EQ(closed.failure_kind, c.kept_kind) << c.name;
        EXPECT_EQ(closed.failure_kind_source.has_value(), c.kept_kind.has_value()) << c.name;
        EXPECT_EQ(closed.work, c.work) << c.name;
        // Closing must be idempotent: a second finalize may not change a result that is already
        // closed.
        EXPECT_EQ(RunResult::finalize(closed), closed) << c.name;
    }
}

TEST(RunResultFinalize, AnswerTextCountsAsWorkOnlyForAnOverloadedServer) {
    // Text alone is no proof of work here, since the run has no events and no token counts.
    RunResult result{.status = Status::ok, .text = "partial answer"};
    EXPECT_TRUE(result.shows_no_work());
    // With this kind the same text does count, so the answer flips although nothing else changed.
    result.failure_kind = FailureKind::server_overloaded;
    EXPECT_FALSE(result.shows_no_work());
    result.text = "";
    EXPECT_TRUE(result.shows_no_work());
    // One cache write token is enough to show work, even with the text now empty.
    result.usage.cache_write_tokens = 1;
    EXPECT_FALSE(result.shows_no_work());
}

}  // namespace
