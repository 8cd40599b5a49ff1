#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/enumerations.hpp"
#include "report/telemetry.hpp"
#include "report/usage.hpp"

namespace quorvel::provider {

// One harness run a provider made for a party turn (a worker turn, a
// supervisor decision, a judgement or an assessment), failed runs included.
// The engine builds the report's telemetry, sessions and attribution from
// these.
struct FinishedRunRecord {
    std::optional<std::uint64_t> model_ms;
    std::optional<std::uint64_t> tool_ms;
    std::optional<std::uint64_t> time_to_first_token_ms;
    std::optional<report::Usage> usage;
    std::vector<report::FellThrough> fell_through;
    std::vector<report::CandidateAttempt> candidates;
    std::optional<std::string> session_id;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> history_id;
    std::optional<std::string> ran;
    std::optional<std::string> history_file;
    std::optional<std::string> judge;  // set by a panel of several judges
    std::optional<report::JudgePosture> posture;
    report::TelemetryRole role = report::TelemetryRole::agent;

    bool operator==(const FinishedRunRecord&) const = default;
};

}  // namespace quorvel::provider
