#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "provider/finished_run_record.hpp"
#include "report/telemetry.hpp"
#include "report/usage.hpp"
#include "tavrin/report/parsed_run.hpp"

namespace quorvel::tavrin {

// What a result's execution telemetry tells about its timing.
struct RunTiming {
    std::optional<std::uint64_t> model_ms;
    std::optional<std::uint64_t> tool_ms;
    std::optional<std::uint64_t> time_to_first_token_ms;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;

    bool operator==(const RunTiming&) const = default;
};

// Measured telemetry gives its durations (each only when it fits 64 bits)
// and instants; a partial launch only its start; output-observed telemetry,
// or none, nothing.
RunTiming run_timing(const report::RunResult& result);

// Where a controlled run could be reached: the report's session name and
// the directory two levels above its control socket. None without both
// sections, or when the socket has no such ancestor.
struct ObservedAddress {
    std::string session;
    std::string session_dir;

    bool operator==(const ObservedAddress&) const = default;
};
std::optional<ObservedAddress> control_address(const report::RunReport& report);

// True when the report's control section holds a served interrupt that
// redirected the turn.
bool redirected(const report::RunReport& report);

// The history ids of the report's results, one per result in order: those
// of the last runs of its history log when their harnesses match the
// results one for one; otherwise, or when the log cannot be read, none. The
// log is read a run at a time, keeping only as many runs as there are
// results.
std::vector<std::string> load_history_ids(const report::RunReport& report);

// The history ids of `run`'s results: the ones its run told, else those of
// its report's history log.
std::vector<std::string> history_ids_of(const report::ParsedRun& run);

// One attempt per result, in order; only the selected one `ran`.
std::vector<quorvel::report::CandidateAttempt> candidate_attempts(std::span<const report::RunResult> results,
                                                                  std::optional<std::size_t> selection,
                                                                  std::span<const std::string> history_ids);

// The harness and reason word of every candidate a chain passed over.
std::vector<quorvel::report::FellThrough> fall_through_pairs(std::span<const report::FallThrough> fell_through);

// The record of one finished run, failed ones included. `posture` is kept
// only for the judge role.
provider::FinishedRunRecord finished_run_record(const report::ParsedRun& run, quorvel::report::TelemetryRole role,
                                                const std::optional<quorvel::report::JudgePosture>& posture);

}  // namespace quorvel::tavrin
