/*
 * Turns what a conversation left behind into telemetry and the final report. assemble_outcome
 * collects the results from the engine and its provider, and assemble_report later moves them into
 * the report. For telemetry, the provider's session records are split into agent and judge sides,
 * each side is summed, and the wall time not covered by those sums is counted as orchestration. A
 * total that some record cannot contribute to is left absent, so a partial sum is not mistaken for
 * a full one.
 */
#include "engine/outcome.hpp"

#include <algorithm>
#include <limits>

#include "engine/usage_sum.hpp"

namespace quorvel::engine {
namespace {

using provider::FinishedRunRecord;

// Sums one member over every record; absent as soon as one record lacks it.
template <typename Member>
std::optional<std::uint64_t> sum_all(std::span<const FinishedRunRecord* const> records, Member member)
{
    // An empty list would give 0 here, not absent. party_telemetry therefore returns before
    // summing when a side has no records, or a side that never ran would show measured zeros.
    std::uint64_t sum = 0;
    for (const auto* record : records) {
        const std::optional<std::uint64_t>& value = member(*record);
        // Values of 5, none and 7 give no total, not 12.
        if (!value) {
            return std::nullopt;
        }
        sum = saturating_add(sum, *value);
    }
    return sum;
}

// Lets sum_all read a member nested in the optional usage. A record without usage counts as
// lacking the member, so it makes the whole sum absent.
template <typename Member>
std::optional<std::uint64_t> sum_usage_tokens(std::span<const FinishedRunRecord* const> records, Member member)
{
    return sum_all(records, [&](const FinishedRunRecord& record) -> const std::optional<std::uint64_t>& {
        // Static because the lambda returns a reference, and a local object would be gone by the
        // time sum_all reads it.
        static const std::optional<std::uint64_t> none;
        return record.usage ? member(*record.usage) : none;
    });
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed)
{
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Without the check, the cast to unsigned would turn -1 into an enormous duration.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

report::PartyTelemetry party_telemetry(std::span<const FinishedRunRecord* const> records)
{
    report::PartyTelemetry party;
    if (records.empty()) {
        return party;
    }
    party.model_ms = sum_all(records, [](const FinishedRunRecord& r) -> const auto& { return r.model_ms; });
    party.tool_ms = sum_all(records, [](const FinishedRunRecord& r) -> const auto& { return r.tool_ms; });
    // Takes the earliest record that has a value, not the smallest value, and does not require the
    // others to have one.
    for (const auto* record : records) {
        if (record->time_to_first_token_ms) {
            party.time_to_first_token_ms = record->time_to_first_token_ms;
            break;
        }
    }
    report::Usage usage;
    usage.input_tokens = sum_usage_tokens(records, [](const report::Usage& u) -> const auto& { return u.input_tokens; });
    usage.output_tokens = sum_usage_tokens(records, [](const report::Usage& u) -> const auto& { return u.output_tokens; });
    usage.cache_read_tokens =
        sum_usage_tokens(records, [](const report::Usage& u) -> const auto& { return u.cache_read_tokens; });
    usage.cache_write_tokens =
        sum_usage_tokens(records, [](const report::Usage& u) -> const auto& { return u.cache_write_tokens; });
    // Cost follows the same all-or-nothing rule as the token counts, but it is added as a
    // floating-point number, so it cannot go through sum_all. Costs of 0.02 and none leave it
    // absent.
    double cost = 0.0;
    bool every_cost = true;
    for (const auto* record : records) {
        if (!record->usage || !record->usage->cost_usd) {
            every_cost = false;
            break;
        }
        cost += *record->usage->cost_usd;
    }
    if (every_cost) {
        usage.cost_usd = cost;
    }
    if (!usage.is_empty()) {
        party.usage = usage;
    }
    // Several records can share a session, so each id is kept once, in order of first appearance:
    // a, b, a gives a, b. Records without an id are skipped.
    for (const auto* record : records) {
        if (record->session_id
            && std::find(party.session_ids.begin(), party.session_ids.end(), *record->session_id)
                   == party.session_ids.end()) {
            party.session_ids.push_back(*record->session_id);
        }
    }
    return party;
}

std::optional<report::Telemetry> telemetry_from_records(std::uint64_t wall_ms,
                                                        std::span<const FinishedRunRecord> records)
{
    if (records.empty()) {
        return std::nullopt;
    }
    // Both lists point into `records`, and every role other than agent goes to the judge side.
    std::vector<const FinishedRunRecord*> agent;
    std::vector<const FinishedRunRecord*> judge;
    for (const auto& record : records) {
        (record.role == report::TelemetryRole::agent ? agent : judge).push_back(&record);
    }
    report::Telemetry telemetry;
    telemetry.wall_ms = wall_ms;
    telemetry.agent = party_telemetry(agent);
    telemetry.judge = party_telemetry(judge);

    // An absent time counts as 0 here, so whatever it would have covered ends up in orchestration.
    // With a wall time of 1000, agent model 600, agent tools 150, judge model 100 and no judge
    // tool time, 850 is covered and 150 is left.
    std::uint64_t covered = telemetry.agent.model_ms.value_or(0);
    for (const auto& part : {telemetry.agent.tool_ms, telemetry.judge.model_ms, telemetry.judge.tool_ms}) {
        if (part) {
            covered = saturating_add(covered, *part);
        }
    }
    // The summed times can exceed the wall time, and the unsigned subtraction would then wrap
    // around to a huge number. Covered 1200 of 1000 gives 0.
    telemetry.orchestration_ms = covered > wall_ms ? 0 : wall_ms - covered;

    // Each side numbers its runs 1, 2, 3… in record order, whether or not a
    // run yields an entry, so a turn index names the same run everywhere.
    std::uint32_t agent_turns = 0;
    std::uint32_t judge_turns = 0;
    for (const auto& record : records) {
        // A reference, so the increment advances the chosen side's own counter. Roles agent,
        // judge, agent get the turn indexes 1, 1, 2.
        auto& counter = record.role == report::TelemetryRole::agent ? agent_turns : judge_turns;
        ++counter;
        // A link needs both an id and a start time. A run lacking either has already used its turn
        // number.
        if (record.session_id && record.started_at) {
            telemetry.sessions.push_back(report::SessionLink{
                .session_id = *record.session_id,
                .role = record.role,
                .turn_index = counter,
                .started_at = *record.started_at,
                .finished_at = record.finished_at,
                .history_id = record.history_id,
                .judge = record.judge,
            });
        }
        if (!record.candidates.empty()) {
            telemetry.attribution.push_back(report::HarnessAttribution{
                .role = record.role,
                .turn_index = counter,
                .ran = record.ran,
                .fell_through = record.fell_through,
                .candidates = record.candidates,
                .history_file = record.history_file,
                .judge = record.judge,
                .posture = record.posture,
            });
        }
    }
    return telemetry;
}

std::optional<report::Telemetry> telemetry(const Engine& engine)
{
    // Stays 0 when the engine has no start time yet.
    std::uint64_t wall_ms = 0;
    {
        // The inner block ends the read access before the provider is called.
        auto started = engine.started_at.read();
        if (*started) {
            wall_ms = elapsed_millis(std::chrono::steady_clock::now() - **started);
        }
    }
    const auto records = engine.provider.session_records();
    return telemetry_from_records(wall_ms, records);
}

ConversationOutcome assemble_outcome(Engine& engine, std::vector<report::Message> transcript,
                                     const report::Usage& usage_totals, bool stopped_early,
                                     std::optional<std::string> completion_reason,
                                     std::optional<std::string> settled_reason)
{
    ConversationOutcome outcome;
    if (!usage_totals.is_empty()) {
        outcome.usage = usage_totals;
    }
    // A snapshot from the end of the conversation. run_with_provider replaces it and the process
    // list once judging is over.
    outcome.telemetry = telemetry(engine);
    outcome.processes = engine.provider.spawned_processes();
    outcome.control = engine.provider.agent_control();
    outcome.supervisor_control = engine.provider.supervisor_control();
    // Copied, not moved, so the engine keeps its turns and a failure in later judging can still
    // report them.
    outcome.judged_turns = *engine.judged_turns.read();
    outcome.transcript = std::move(transcript);
    outcome.completion_reason = std::move(completion_reason);
    outcome.settled_reason = std::move(settled_reason);
    outcome.stopped_early = stopped_early;
    return outcome;
}

void set_control(std::optional<report::ControlAddress>& address, std::optional<std::string>& unavailable,
                 const provider::ControlState& state)
{
    // Clearing both first means that at most one is set afterwards and no value from an earlier
    // call survives. A state that holds neither alternative leaves both empty.
    address.reset();
    unavailable.reset();
    if (const auto* known = std::get_if<report::ControlAddress>(&state)) {
        address = *known;
    } else if (const auto* missing = std::get_if<provider::ControlUnavailable>(&state)) {
        unavailable = missing->reason;
    }
}

// Takes the outcome by value and moves most of it into the report, so usage, telemetry and
// processes must have their final values before the call.
report::Report assemble_report(ConversationOutcome outcome, std::vector<report::NamedVerdict> verdicts,
                               std::optional<std::string> assessment)
{
    report::Report report;
    report.transcript.messages = std::move(outcome.transcript);
    report.verdicts = std::move(verdicts);
    report.assessment = std::move(assessment);
    report.completion_reason = std::move(outcome.completion_reason);
    report.settled_reason = std::move(outcome.settled_reason);
    report.judge_decisions = std::move(outcome.judged_turns);
    report.usage = std::move(outcome.usage);
    report.telemetry = std::move(outcome.telemetry);
    report.processes = std::move(outcome.processes);
    set_control(report.control, report.control_unavailable, outcome.control);
    set_control(report.supervisor_control, report.supervisor_control_unavailable, outcome.supervisor_control);
    report.stopped_early = outcome.stopped_early;
    return report;
}

}  // namespace quorvel::engine
