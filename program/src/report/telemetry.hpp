#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/enumerations.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// One party's harness runs taken together.
struct PartyTelemetry {
    std::optional<std::uint64_t> model_ms{};
    std::optional<std::uint64_t> tool_ms{};
    std::optional<std::uint64_t> time_to_first_token_ms{};
    std::optional<Usage> usage{};
    std::vector<std::string> session_ids{};

    bool operator==(const PartyTelemetry&) const = default;
};

// One harness run and the session it belongs to.
struct SessionLink {
    std::string session_id{};
    TelemetryRole role = TelemetryRole::agent;
    std::uint32_t turn_index = 0;
    std::string started_at{};
    std::optional<std::string> finished_at{};
    std::optional<std::string> history_id{};
    std::optional<std::string> judge{};

    bool operator==(const SessionLink&) const = default;
};

// One harness that the harness runner passed over for a turn. `reason` is
// the runner's kebab-case word, kept as text.
struct FellThrough {
    std::string harness{};
    std::string reason{};

    bool operator==(const FellThrough&) const = default;
};

// One candidate harness of a turn. The words in `status` and `failure_kind`
// are copied from the harness runner and kept as text.
struct CandidateAttempt {
    std::string harness{};
    std::string harness_id{};
    std::optional<std::string> variant{};
    std::optional<std::string> model{};
    std::string status{};
    bool available = false;
    bool ran = false;
    std::optional<std::string> failure_kind{};
    std::optional<std::string> failure_kind_source{};
    std::optional<std::int32_t> exit_code{};
    std::optional<std::uint64_t> duration_ms{};
    std::optional<std::string> error{};
    std::optional<std::string> session_id{};
    std::optional<std::string> history_id{};
    std::optional<Usage> usage{};

    bool operator==(const CandidateAttempt&) const = default;
};

// Which harness served one party turn.
struct HarnessAttribution {
    TelemetryRole role = TelemetryRole::agent;
    std::uint32_t turn_index = 0;
    std::optional<std::string> ran{};  // the harness that ran the turn
    std::vector<FellThrough> fell_through{};
    std::vector<CandidateAttempt> candidates{};
    std::optional<std::string> history_file{};
    std::optional<std::string> judge{};
    std::optional<JudgePosture> posture{};

    bool operator==(const HarnessAttribution&) const = default;
};

// The run's timing snapshot, taken when it closes.
struct Telemetry {
    std::uint64_t wall_ms = 0;
    PartyTelemetry agent{};
    PartyTelemetry judge{};
    std::uint64_t orchestration_ms = 0;
    std::vector<SessionLink> sessions{};
    std::vector<HarnessAttribution> attribution{};

    bool operator==(const Telemetry&) const = default;
};

}  // namespace quorvel::report
