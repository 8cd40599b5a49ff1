#pragma once

#include <expected>

#include "json/error.hpp"
#include "json/source.hpp"
#include "report/spawned_process.hpp"
#include "report/telemetry.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// The readers of the run's measurement records, each from an object (members
// by exact name, others passed over) or from the array of its members in
// declaration order. Counts and durations name "u64" in their refusals; a
// value that is neither object nor array is refused as "struct X".

// `wall_ms`, `agent`, `judge`, `orchestration_ms` required; `sessions` and
// `attribution` empty when left off.
std::expected<Telemetry, platform::json::Error> read_telemetry(platform::json::Source& in);

// No member required: `{}` and `[]` are a record with nothing known.
std::expected<PartyTelemetry, platform::json::Error> read_party_telemetry(platform::json::Source& in);

// `finished_at` may be left out of an object, but not out of the array
// form, where its element (null for none) comes before the last two.
std::expected<SessionLink, platform::json::Error> read_session_link(platform::json::Source& in);

std::expected<HarnessAttribution, platform::json::Error> read_harness_attribution(platform::json::Source& in);
std::expected<FellThrough, platform::json::Error> read_fell_through(platform::json::Source& in);
std::expected<CandidateAttempt, platform::json::Error> read_candidate_attempt(platform::json::Source& in);
std::expected<SpawnedProcess, platform::json::Error> read_spawned_process(platform::json::Source& in);
std::expected<JudgePosture, platform::json::Error> read_judge_posture(platform::json::Source& in);

}  // namespace quorvel::report
