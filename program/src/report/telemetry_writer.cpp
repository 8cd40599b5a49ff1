/*
 * Writes the timing snapshot and the records nested in it as members of an object the caller has
 * opened. Control runs from the `Telemetry` overload down through `field_record` and
 * `field_records`, which open each inner object and come back to the overload for its type. What
 * is left out here must be a member the matching reader can default, or the text could not be read
 * back.
 */
#include "report/telemetry_writer.hpp"

#include "report/usage_writer.hpp"

namespace quorvel::report {
namespace {

// Internal linkage keeps this apart from the helper of the same name and signature in the report
// writer.
void field_if(ObjectWriter& object, std::string_view key, const std::optional<std::string>& text)
{
    if (text) {
        object.field_string(key, *text);
    }
}

// Tests presence, not value: a known duration of 0 is written as 0, and only an unknown one is
// skipped.
void field_if(ObjectWriter& object, std::string_view key, const std::optional<std::uint64_t>& number)
{
    if (number) {
        object.field_u64(key, *number);
    }
}

}  // namespace

// A default snapshot gives
// `{"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":[]}` in the compact layout.
void write_members(ObjectWriter& object, const Telemetry& telemetry)
{
    object.field_u64("wall_ms", telemetry.wall_ms);
    field_record(object, "agent", telemetry.agent);
    field_record(object, "judge", telemetry.judge);
    object.field_u64("orchestration_ms", telemetry.orchestration_ms);
    field_records(object, "sessions", telemetry.sessions);
    if (!telemetry.attribution.empty()) {
        field_records(object, "attribution", telemetry.attribution);
    }
}

void write_members(ObjectWriter& object, const PartyTelemetry& party)
{
    field_if(object, "model_ms", party.model_ms);
    field_if(object, "tool_ms", party.tool_ms);
    field_if(object, "time_to_first_token_ms", party.time_to_first_token_ms);
    if (party.usage) {
        field_record(object, "usage", *party.usage);
    }
    if (!party.session_ids.empty()) {
        object.field_string_vec("session_ids", party.session_ids);
    }
}

void write_members(ObjectWriter& object, const SessionLink& link)
{
    object.field_string("session_id", link.session_id);
    object.field_string("role", word(link.role));
    object.field_u32("turn_index", link.turn_index);
    object.field_string("started_at", link.started_at);
    // Bypasses `field_if`, which would drop the member instead of writing `null`.
    object.field_opt_string("finished_at", link.finished_at);
    field_if(object, "history_id", link.history_id);
    field_if(object, "judge", link.judge);
}

void write_members(ObjectWriter& object, const HarnessAttribution& attribution)
{
    object.field_string("role", word(attribution.role));
    object.field_u32("turn_index", attribution.turn_index);
    field_if(object, "ran", attribution.ran);
    if (!attribution.fell_through.empty()) {
        field_records(object, "fell_through", attribution.fell_through);
    }
    // Written even when empty, because `read_harness_attribution` requires `candidates`.
    field_records(object, "candidates", attribution.candidates);
    field_if(object, "history_file", attribution.history_file);
    field_if(object, "judge", attribution.judge);
    if (attribution.posture) {
        field_record(object, "posture", *attribution.posture);
    }
}

void write_members(ObjectWriter& object, const CandidateAttempt& candidate)
{
    object.field_string("harness", candidate.harness);
    object.field_string("harness_id", candidate.harness_id);
    field_if(object, "variant", candidate.variant);
    field_if(object, "model", candidate.model);
    object.field_string("status", candidate.status);
    object.field_bool("available", candidate.available);
    object.field_bool("ran", candidate.ran);
    field_if(object, "failure_kind", candidate.failure_kind);
    field_if(object, "failure_kind_source", candidate.failure_kind_source);
    // Not passed to `field_if`: an optional `int32_t` converts implicitly to the optional
    // `uint64_t` overload, so an exit code of -1 would be written as 18446744073709551615.
    if (candidate.exit_code) {
        object.field_i32("exit_code", *candidate.exit_code);
    }
    field_if(object, "duration_ms", candidate.duration_ms);
    field_if(object, "error", candidate.error);
    field_if(object, "session_id", candidate.session_id);
    field_if(object, "history_id", candidate.history_id);
    if (candidate.usage) {
        field_record(object, "usage", *candidate.usage);
    }
}

// Both texts are written even when empty, as the reader requires both.
void write_members(ObjectWriter& object, const FellThrough& passed_over)
{
    object.field_string("harness", passed_over.harness);
    object.field_string("reason", passed_over.reason);
}

}  // namespace quorvel::report
