#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "provider/finished_run_record.hpp"
#include "provider/replies.hpp"
#include "report/report.hpp"

namespace quorvel::engine {

// What a finished conversation hands to the run.
struct ConversationOutcome {
    std::optional<report::Usage> usage;  // absent when nothing was reported
    std::optional<report::Telemetry> telemetry;
    std::vector<report::Message> transcript;
    std::vector<report::SpawnedProcess> processes;
    std::vector<report::JudgedTurn> judged_turns;
    std::optional<std::string> completion_reason;
    std::optional<std::string> settled_reason;
    provider::ControlState control;
    provider::ControlState supervisor_control;
    bool stopped_early = false;
};

// Closes the conversation: takes the transcript and reasons over, and reads
// telemetry, processes, control states and judged turns.
ConversationOutcome assemble_outcome(Engine& engine, std::vector<report::Message> transcript,
                                     const report::Usage& usage_totals, bool stopped_early,
                                     std::optional<std::string> completion_reason,
                                     std::optional<std::string> settled_reason);

// A telemetry snapshot of the run so far; absent when no harness run was
// recorded.
std::optional<report::Telemetry> telemetry(const Engine& engine);

// The telemetry of `records` over `wall_ms`; absent when there are none.
std::optional<report::Telemetry> telemetry_from_records(std::uint64_t wall_ms,
                                                        std::span<const provider::FinishedRunRecord> records);

// One side's sums: a time or usage member is present only when every record
// has it; the first-token time is the first record's that has one.
report::PartyTelemetry party_telemetry(std::span<const provider::FinishedRunRecord* const> records);

// The versioned report of a finished run.
report::Report assemble_report(ConversationOutcome outcome, std::vector<report::NamedVerdict> verdicts,
                               std::optional<std::string> assessment);

// Fills `address` or `unavailable` from `state`, replacing both.
void set_control(std::optional<report::ControlAddress>& address, std::optional<std::string>& unavailable,
                 const provider::ControlState& state);

}  // namespace quorvel::engine
