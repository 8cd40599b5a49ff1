/*
 * Checks how the report of a finished run is condensed into the record kept for telemetry. Each
 * test builds a report as JSON, parses it as real output would be, and passes it to
 * finished_run_record or one of its companions. The tests settle which source wins when several
 * offer the same fact: measured telemetry before loose members for times, ids told by the run
 * before its history log, and a harness's own error before text taken from its output. The control
 * address is derived from the socket's path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/history/history_line.hpp"
#include "domain/history/run_id.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "report_json.hpp"
#include "scratch_dir.hpp"
#include "tavrin/finished_run.hpp"

namespace quorvel::tavrin {
namespace {

namespace fs = std::filesystem;
using tavrin_core::domain::history::HistoryLine;
using tavrin_core::domain::history::HistoryRunRecord;
using tavrin_core::domain::history::RunId;
using tavrin_test::Value;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed parse it
// hands back an empty run, and the test is already marked as failed.
report::ParsedRun parsed(const Value& value)
{
    auto run = report::read_run_report("respond", value);
    EXPECT_TRUE(run) << run.error().to_string();
    return run ? std::move(*run) : report::ParsedRun{};
}

// The tool time is null on purpose: it leaves a gap in otherwise complete telemetry that the
// record has to fill from elsewhere.
Value measured(Value model_ms)
{
    return Value{{"source", "provider_measured"},
                 {"started_at", "2026-01-01T00:00:00.000Z"},
                 {"finished_at", "2026-01-01T00:00:02.000Z"},
                 {"model_ms", std::move(model_ms)},
                 {"tool_ms", nullptr},
                 {"time_to_first_token_ms", 5}};
}

TEST(FinishedRunRecord, TimingComesFromTelemetryThenFromSupplementalMembers)
{
    auto result = tavrin_test::result("claude");
    result["telemetry"] = measured(3);
    // These members compete with the telemetry. The model time of 40 and the start "ignored" lose
    // to measured values, while 30 is used because the telemetry has no tool time. Each fact is
    // therefore chosen on its own, not one whole source over the other.
    result["model_ms"] = 40;
    result["tool_ms"] = 30;
    result["started_at"] = "ignored";
    auto run = parsed(tavrin_test::report(Value::array({result})));
    auto record = finished_run_record(run, quorvel::report::TelemetryRole::agent, std::nullopt);
    EXPECT_EQ(record.model_ms, 3u);
    EXPECT_EQ(record.tool_ms, 30u) << "measured telemetry without a tool time";
    EXPECT_EQ(record.time_to_first_token_ms, 5u);
    EXPECT_EQ(record.started_at, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(record.finished_at, "2026-01-01T00:00:02.000Z");

    // Only a report made in-process can hold a duration past 64 bits.
    auto& telemetry = std::get<report::ProviderMeasuredTelemetry>(*run.report.results[0].telemetry);
    // Shifting 1 by 64 gives 2^64, one more than an unsigned 64-bit field can hold. The value is
    // treated as absent rather than cut down to 0, so the record falls back to 40.
    telemetry.model_ms = tavrin_core::domain::usage::Millis(1) << 64;
    record = finished_run_record(run, quorvel::report::TelemetryRole::agent, std::nullopt);
    EXPECT_EQ(record.model_ms, 40u) << "a model time of 2^64 does not fit";

    // Telemetry from this source is passed over even where it has a value: its tool time of 9
    // loses to the loose 30, and the loose start time is now used.
    result["telemetry"] = Value{{"source", "stdout_observed"}, {"tool_ms", 9}};
    record = finished_run_record(parsed(tavrin_test::report(Value::array({result}))),
                                 quorvel::report::TelemetryRole::agent, std::nullopt);
    EXPECT_EQ(record.tool_ms, 30u) << "output-observed telemetry contributes nothing";
    EXPECT_EQ(record.started_at, "ignored");

    result["telemetry"] = Value{{"source", "partial_invocation"}, {"started_at", "2026-01-01T00:00:00Z"}};
    // A partial invocation supplies its start time alone. The result still carries loose model and
    // tool times of 40 and 30, yet run_timing returns neither.
    const RunTiming partial = run_timing(parsed(tavrin_test::report(Value::array({result}))).report.results[0]);
    EXPECT_EQ(partial.started_at, "2026-01-01T00:00:00Z");
    EXPECT_FALSE(partial.model_ms || partial.tool_ms || partial.finished_at);
}

// Gives its tests a real history log on disk, with the ids of the written runs kept so that they
// can be compared with those the record picks up.
class HistoryLog : public ::testing::Test {
protected:
    // Writes one run line per harness and returns the log's path.
    std::string write_log(const std::vector<std::string>& harnesses)
    {
        // The path is the same on each call and opening it truncates the old log, but ids_ keeps
        // growing. A test that compares ids_ by position should therefore write one log only.
        const fs::path path = dir_ / "session.jsonl";
        std::ofstream out(path, std::ios::binary);
        for (const auto& harness : harnesses) {
            HistoryRunRecord run;
            run.schema_version = "1.1";
            // Each line gets a fresh id, so two runs of the same harness would still be told
            // apart.
            run.history_id = RunId::mint();
            run.session = "s";
            run.name = "s";
            run.project = "/p";
            run.timestamp = "2026-01-01T00:00:00Z";
            run.harness = harness;
            run.harness_id = harness;
            run.prompt = "p";
            ids_.push_back(run.history_id.fmt());
            out << HistoryLine{run}.serialize() << "\n";
        }
        // The stream is closed as the function returns, so the caller finds the complete log.
        return path.string();
    }

    test_support::ScratchDir scratch_;
    const fs::path dir_ = scratch_.path();
    std::vector<std::string> ids_;
};

// The log may hold older runs of the same session, so candidates are matched from its end. Two
// results take the last two of three lines, claude and codex, and the gemini line is left alone.
TEST_F(HistoryLog, CandidatesTakeTheLastRunsOfTheLogWhenTheirHarnessesMatch)
{
    auto failed = tavrin_test::result("codex");
    failed["failure_kind"] = "quota";
    failed["duration_ms"] = 1200;
    auto value = tavrin_test::report(Value::array({tavrin_test::result("claude"), failed}));
    value["fallback"] = Value{{"ran", "codex"},
                              {"fell_through", Value::array({Value{{"harness", "gemini"}, {"reason", "auth"}}})}};
    value["history_file"] = write_log({"gemini", "claude", "codex"});
    const quorvel::report::JudgePosture posture{"read-only", "/d.toml", {"/d.toml"}};

    auto run = parsed(value);
    ASSERT_TRUE(run.failure) << "the selected result failed, and is recorded all the same";
    auto record = finished_run_record(run, quorvel::report::TelemetryRole::judge, posture);
    ASSERT_EQ(record.candidates.size(), 2u);
    // The ids are offset by one because ids_[0] belongs to the earlier gemini run.
    EXPECT_EQ(record.candidates[0].history_id, ids_[1]);
    EXPECT_EQ(record.candidates[1].history_id, ids_[2]);
    // The fallback entry names codex as the harness that ran, so the first candidate is marked as
    // not having run although it has a result.
    EXPECT_FALSE(record.candidates[0].ran);
    EXPECT_TRUE(record.candidates[1].ran);
    EXPECT_EQ(record.candidates[1].failure_kind, "quota");
    EXPECT_EQ(record.candidates[1].duration_ms, 1200u);
    EXPECT_EQ(record.candidates[1].status, "ok");
    // The record's own id is that of the candidate that ran, here the second, not the first in the
    // list.
    EXPECT_EQ(record.history_id, ids_[2]);
    EXPECT_EQ(record.ran, "codex");
    EXPECT_EQ(record.fell_through, (std::vector<quorvel::report::FellThrough>{{"gemini", "auth"}}));
    EXPECT_EQ(record.posture, posture);
    EXPECT_EQ(record.role, quorvel::report::TelemetryRole::judge);

    // The posture describes a judge, so it is dropped for the agent role even when the caller
    // passes one.
    EXPECT_FALSE(finished_run_record(run, quorvel::report::TelemetryRole::agent, posture).posture);
}

TEST_F(HistoryLog, ALogThatDoesNotMatchGivesNoHistoryIds)
{
    auto result = tavrin_test::result("claude");
    result["history_id"] = "from-the-result";
    auto value = tavrin_test::report(Value::array({result}));
    // Both ways of failing to match are covered: a log whose only run belongs to another harness,
    // and a log that does not exist. Neither is an error; the candidate just has no id.
    for (const std::string& log : {write_log({"codex"}), (dir_ / "missing.jsonl").string()}) {
        value["history_file"] = log;
        auto record = finished_run_record(parsed(value), quorvel::report::TelemetryRole::agent, std::nullopt);
        EXPECT_FALSE(record.candidates[0].history_id) << log;
        // The record can still take the id stated by the result itself, and it keeps the log's
        // path even when nothing could be read there.
        EXPECT_EQ(record.history_id, "from-the-result") << log;
        EXPECT_EQ(record.history_file, log);
    }
}

TEST_F(HistoryLog, IdsTheRunToldAreTakenWithoutReadingTheLog)
{
    auto value = tavrin_test::report(Value::array({tavrin_test::result("claude"), tavrin_test::result("codex")}));
    // The path leads nowhere, so ids that still reach the candidates must come from the list set
    // on the run.
    value["history_file"] = (dir_ / "missing.jsonl").string();
    auto run = parsed(value);
    run.history_ids = std::vector<std::string>{"id-claude", "id-codex"};
    auto record = finished_run_record(run, quorvel::report::TelemetryRole::agent, std::nullopt);
    ASSERT_EQ(record.candidates.size(), 2u);
    EXPECT_EQ(record.candidates[0].history_id, "id-claude");
    EXPECT_EQ(record.candidates[1].history_id, "id-codex");
    // No fallback is reported here, so the first result stands for the run and gives the record
    // its id.
    EXPECT_EQ(record.history_id, "id-claude");

    // A run that logged none of them told none.
    run.history_ids = std::vector<std::string>{};
    value["history_file"] = write_log({"claude", "codex"});
    // The run was parsed before the new log existed, so changing the JSON value alone would not
    // reach it.
    run.report.history_file = value["history_file"].get<std::string>();
    record = finished_run_record(run, quorvel::report::TelemetryRole::agent, std::nullopt);
    EXPECT_FALSE(record.candidates[0].history_id);
    EXPECT_FALSE(record.candidates[1].history_id);
}

// Each candidate carries its error, and every one that failed without one
// carries the harness's own words, whatever its failure kind, so that the
// report of a failed turn says what each harness said.
TEST(FinishedRunRecord, CandidatesCarryTheirErrors)
{
    // The error here sits inside a JSON line on standard output, and the record is expected to
    // carry only its message, not the whole line.
    auto refused = tavrin_test::result("qwen", "nonzero");
    refused["exit_code"] = 1;
    refused["failure_kind"] = "auth";
    refused["stdout"] = "{\"type\":\"result\",\"is_error\":true,\"error\":{\"message\":\"Missing API key\"}}\n";
    // With no usage and nothing on standard output, this harness is described as having done
    // nothing, with its exit code and standard error appended.
    auto idle = tavrin_test::result("codex", "nonzero");
    idle["exit_code"] = 1;
    idle["stderr"] = "Error loading config.toml: unclosed array\n";
    auto told = tavrin_test::result("opencode", "spawn-error");
    told["error"] = "could not start";
    // The reported output tokens show that this harness did some work, so its standard error is
    // carried alone, without the "having done nothing" wording.
    auto worked = tavrin_test::result("goose", "nonzero");
    worked["exit_code"] = 1;
    worked["stderr"] = "late failure";
    worked["usage"] = Value{{"output_tokens", 4}};
    auto answered = tavrin_test::result("claude");
    auto record = finished_run_record(
        parsed(tavrin_test::report(Value::array({refused, idle, told, worked, answered}))),
                                      quorvel::report::TelemetryRole::agent, std::nullopt);
    std::vector<std::optional<std::string>> errors;
    for (const auto& candidate : record.candidates) {
        errors.push_back(candidate.error);
    }
    // Candidates keep the order of the results, and the one that succeeded has no error at all
    // rather than an empty string.
    EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{
                          "Missing API key",
                          "harness `codex` exited with code 1 having done nothing: Error loading config.toml: "
                          "unclosed array",
                          "could not start", "late failure", std::nullopt}));
}

TEST(FinishedRunRecord, ControlAddressIsTwoLevelsAboveTheSocket)
{
    auto value = tavrin_test::report(Value::array({tavrin_test::result("claude")}));
    value["session"] = Value{{"name", "review"}, {"phase", "create"}, {"token", nullptr}, {"store_file", "/s.json"}};
    value["control"] = Value{{"socket", "/state/sessions/control/review.sock"},
                             {"mechanism", "codex-app-server"},
                             {"interrupts", Value::array({Value{{"outcome", "served"},
                                                                {"verb", "interrupt"},
                                                                {"at", "2026-01-01T00:00:00Z"},
                                                                {"redirected", true}}})}};
    auto run = parsed(value);
    // The socket's parent is /state/sessions/control and the directory above that is
    // /state/sessions. The name comes from the session member, not from the socket's file name.
    EXPECT_EQ(control_address(run.report), (ObservedAddress{"review", "/state/sessions"}));
    // One served interrupt marked as redirected is enough for the run to count as redirected.
    EXPECT_TRUE(redirected(run.report));

    // The parent of this socket is already the root, so there is no second level and no address.
    // One directory more, as in /a/review.sock, makes the root itself the address.
    run.report.control->socket = "/review.sock";
    EXPECT_FALSE(control_address(run.report)) << "the socket has one ancestor only";
    run.report.control->socket = "/a/review.sock";
    EXPECT_EQ(control_address(run.report), (ObservedAddress{"review", "/"}));
    // Without a session there is no name to give, so there is no address however good the socket
    // path is.
    run.report.session.reset();
    EXPECT_FALSE(control_address(run.report));
}

}  // namespace
}  // namespace quorvel::tavrin
