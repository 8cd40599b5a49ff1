/*
 * Checks what a run writes out: stream lines of compact JSON, the report of a failed run, lines
 * meant for people, and the final output file. Most expected texts are compared byte for byte,
 * which fixes key order and newlines too. Stream lines go through a temporary file and are read
 * back, while failing writes are provoked with a full device and a missing folder. Such failures
 * must come back as an Io error in the returned value.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs/walk.hpp"
#include "output/stream_line.hpp"
#include "output/writers.hpp"
#include "report/observation.hpp"
#include "scratch_dir.hpp"

using namespace quorvel;
using provider::ProviderError;
using provider::ProviderErrorKind;

namespace {

// Everything a stream line writer wrote to a scratch stream.
std::string written_by(const output::StreamLine& line)
{
    // The fatal ASSERT macros need a function returning void, so this helper uses EXPECT.
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(output::write(file, line).has_value());
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// Leaves telemetry, processes and judge decisions empty, so a report made from it shows the error
// alone; a row that needs more adds it afterwards.
engine::RunFailure failure_of(cli::CliError error)
{
    engine::RunFailure failure{.error = std::move(error), .telemetry = {}, .processes = {}, .judge_decisions = {}};
    return failure;
}

}  // namespace

TEST(StreamLine, EachLineIsOneCompactObjectTaggedFirst)
{
    // Parsing turns the escape in "a\nb" into a real newline. It has to be escaped again on
    // output, or the record would spread over two lines.
    const report::ToolEvent event{.kind = "tool_call",
                                  .name = "Bash",
                                  .input = nlohmann::ordered_json::parse(R"({"command":"a\nb"})"),
                                  .index = 3};
    const report::ObservationTool tool{.turn = 2, .event = event};
    const report::ObservationJudgeTool judge_tool{.turn = 4, .judge = "rev", .event = event};
    report::Report report;
    report.transcript.messages.push_back({.role = report::Role::assistant, .content = "done"});

    const std::string event_json = R"({"kind":"tool_call","name":"Bash","input":{"command":"a\nb"},"index":3})";
    EXPECT_EQ(written_by({tool}), R"({"type":"event","turn":2,"event":)" + event_json + "}\n");
    EXPECT_EQ(written_by({judge_tool}), R"({"type":"judge_tool","turn":4,"judge":"rev","event":)" + event_json + "}\n");
    // The event line is the journal's tool observation under another tag,
    // and the judge's line is the journal's observation itself.
    const std::string journal_tool = report::to_json(report::Observation{tool});
    // Cutting the journal text at its first comma drops only the type tag, which comes first; the
    // rest must match after the "event" tag is put in its place.
    EXPECT_EQ(written_by({tool}), std::string(R"({"type":"event")") + journal_tool.substr(journal_tool.find(',')) + "\n");
    EXPECT_EQ(written_by({judge_tool}), report::to_json(report::Observation{judge_tool}) + "\n");

    const std::string result = written_by({output::ResultLine{report}});
    EXPECT_TRUE(result.starts_with(R"({"type":"result","report":{"schema_version":14,)")) << result;
    // The first newline is also the last character, so the whole report sits on one line.
    EXPECT_EQ(result.find('\n'), result.size() - 1);
}

TEST(StreamLine, AFailedWriteIsAnIoError)
{
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    report::Report report;
    // The result is taken before the file is closed, so the writer has to push the line out itself
    // to notice the full device.
    const auto written = output::write(full, {output::ResultLine{report}});
    std::fclose(full);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(std::holds_alternative<cli::CliError::Io>(written.error().value)) << written.error().to_string();
}

TEST(FailureReport, CarriesTheErrorTextAndOnlyWhatTheFailureHas)
{
    struct Row {
        const char* name;
        engine::RunFailure failure;
        std::string expected;
    };
    engine::RunFailure with_processes = failure_of(cli::CliError::config("bad"));
    with_processes.processes = {{.role = report::TelemetryRole::agent, .op = "turn", .program = "sh", .pid = 7}};
    // Optional parts are left out rather than written as null: "kind" appears only for the rate
    // limit error, and "processes" only when the list has entries. Unlike stream lines, this
    // report is indented by two spaces.
    const Row rows[] = {
        {"invalid input: no kind", failure_of(cli::CliError::run(ProviderError::invalid("no task"))),
         "{\n  \"schema_version\": 14,\n  \"error\": {\n    \"message\": \"run failed: invalid input: no task\"\n"
         "  }\n}\n"},
        {"rate limit",
         failure_of(cli::CliError::run(ProviderError::with_kind("w", "slow down", ProviderErrorKind::rate_limit))),
         "{\n  \"schema_version\": 14,\n  \"error\": {\n    \"message\": \"run failed: provider error (w): slow down\",\n"
         "    \"kind\": \"rate_limit\"\n  }\n}\n"},
        {"processes", with_processes,
         "{\n  \"schema_version\": 14,\n  \"error\": {\n    \"message\": \"config error: bad\"\n  },\n"
         "  \"processes\": [\n    {\n      \"role\": \"agent\",\n      \"op\": \"turn\",\n      \"program\": \"sh\",\n"
         "      \"pid\": 7\n    }\n  ]\n}\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(output::write_failure_report(row.failure), row.expected) << row.name;
    }
}

TEST(EmitLine, WithAnOutputFileTheLineGoesToStandardErrorAndTheBuffer)
{
    // Starting with text in the buffer shows that a line is appended and does not replace what is
    // there. The line is passed without a newline, and one is added to both copies.
    std::string buffer = "earlier\n";
    testing::internal::CaptureStderr();
    const auto emitted = output::emit_line(std::filesystem::path("out.txt"), "── turn 1", buffer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "── turn 1\n");
    EXPECT_TRUE(emitted.has_value());
    EXPECT_EQ(buffer, "earlier\n── turn 1\n");
}

TEST(WriteFinal, ReplacesTheOutputFileWhole)
{
    const test_support::ScratchDir dir;
    const auto file = dir / "report.json";
    // The unnamed stream closes at the end of this statement, so the old content is on disk before
    // the next write. Being longer than "{}\n", it would leave a tail behind if the file were
    // overwritten without being cut short.
    std::ofstream(file) << "a much longer earlier content\n";
    ASSERT_TRUE(output::write_final(output::check_output(file, std::nullopt).value(), "{}\n").has_value());
    std::stringstream read;
    read << std::ifstream(file).rdbuf();
    EXPECT_EQ(read.str(), "{}\n");

    // Built by hand instead of through `check_output`, so that `write_final` itself meets the
    // missing folder.
    const output::CheckedOutput missing{dir / "missing" / "report.json", platform::fs::hold_working_folder().value()};
    const auto refused = output::write_final(missing, "{}\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<cli::CliError::Io>(refused.error().value));
}
