/*
 * Builds the history draft of a finished run from its result and the job's context. Members are
 * copied first, then the telemetry shape decides which timings are filled and the status decides
 * whether work and error text are kept. The schema version is stamped last, because it is worked
 * out from the filled record. The events are passed on as a span over the result's own, so the
 * result must outlive the draft.
 */
#include "io/history/run_draft.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "domain/history/bounded_text.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::history {

namespace {

using domain::events::Status;
using domain::history::bounded_error_text;
using domain::history::HistoryRunDraft;
using domain::history::HistoryRunRecord;
using domain::signals::FailureKind;
using domain::usage::Millis;

constexpr Millis widest_written = std::numeric_limits<std::uint64_t>::max();

// Readers take at most 64 bits; a larger count would make the line unreadable.
std::optional<Millis> clamped(const std::optional<Millis>& value)
{
    if (!value) {
        // An unmeasured duration stays absent, so it can't be mistaken for a measured zero.
        return std::nullopt;
    }
    return std::min(*value, widest_written);
}

bool is_failed_status(Status status)
{
    return status == Status::nonzero || status == Status::timeout || status == Status::cancelled;
}

// Wider than `is_failed_status`: a run that failed to spawn or was skipped may still carry error
// text, though never `work`.
bool records_error_text(Status status)
{
    return is_failed_status(status) || status == Status::spawn_error || status == Status::skipped;
}

// Each check can only raise the minor version, so their order doesn't matter. A cancelled run with
// an error and an observed model asks for 4, 3 and 8 and gets 8. The telemetry is passed
// separately because its shape, not a member of the record, decides two of the checks.
unsigned stamp_minor(const HistoryRunRecord& r, const std::optional<run::ExecutionTelemetry>& telemetry)
{
    unsigned minor = 1;
    auto at_least = [&minor](unsigned m) { minor = std::max(minor, m); };
    if (r.observed_model) {
        at_least(8);
    }
    if (r.failure_kind) {
        switch (*r.failure_kind) {
        case FailureKind::session_not_found:
            at_least(5);
            break;
        case FailureKind::untrusted_directory:
        case FailureKind::input_too_large:
            at_least(6);
            break;
        case FailureKind::model_mismatch:
            at_least(8);
            break;
        case FailureKind::server_overloaded:
            at_least(9);
            break;
        default:
            break;
        }
    }
    if (r.work) {
        at_least(7);
    }
    if (r.status == Status::cancelled) {
        at_least(4);
    }
    if (r.error) {
        at_least(3);
    }
    if (telemetry && std::holds_alternative<run::PartialInvocationTelemetry>(*telemetry)) {
        at_least(3);
    }
    if (telemetry && std::holds_alternative<run::StdoutObservedTelemetry>(*telemetry)) {
        at_least(2);
    }
    return minor;
}

}  // namespace

HistoryRunDraft make_history_draft(HistoryRunDraft::Context context, const run::RunResult& result)
{
    HistoryRunRecord r;
    r.history_id = context.history_id;
    r.session = std::move(context.session);
    r.name = std::move(context.name);
    r.labels = std::move(context.labels);
    r.project = std::move(context.project);
    r.timestamp = std::move(context.timestamp);
    r.harness = result.harness;
    r.variant = result.variant;
    r.harness_id = result.harness_id;
    r.model = std::move(context.model);
    r.observed_model = result.observed_model;
    // The request's prompt is used only when the result has none; a present but empty prompt is
    // kept.
    r.prompt = result.prompt.value_or(context.request_prompt);
    r.permission_mode = context.permission_mode;
    r.status = result.status;
    r.exit_code = result.exit_code;
    r.duration_ms = clamped(result.duration_ms);
    if (result.telemetry) {
        std::visit(
            [&r](const auto& shape) {
                using Shape = std::decay_t<decltype(shape)>;
                // `decltype(shape)` is a const reference, so without the decay no comparison would
                // match.
                if constexpr (std::is_same_v<Shape, run::ProviderMeasuredTelemetry>) {
                    r.started_at = shape.started_at;
                    r.finished_at = shape.finished_at;
                    r.model_ms = clamped(shape.model_ms);
                    r.tool_ms = clamped(shape.tool_ms);
                    r.time_to_first_token_ms = clamped(shape.time_to_first_token_ms);
                } else if constexpr (std::is_same_v<Shape, run::PartialInvocationTelemetry>) {
                    r.started_at = shape.started_at;
                } else {
                    // Takes whatever shape isn't named above, so a new shape with a `tool_ms`
                    // would land here without a compile error.
                    r.observed_tool_ms = clamped(shape.tool_ms);
                }
            },
            *result.telemetry);
    }
    r.text = result.text;
    r.text_source = result.text_source;
    r.usage = result.usage;
    r.session_id = result.session_id;
    r.failure_kind = result.failure_kind;
    if (!result.failure_kind && is_failed_status(result.status)) {
        r.work = result.work;
    }
    // An error of white space alone counts as none: with a timeout the standard error is recorded
    // instead, and with a status outside `records_error_text` nothing is.
    const std::string_view own_error =
        result.error ? platform::text::trim_white_space(*result.error) : std::string_view{};
    if (!own_error.empty()) {
        r.error = bounded_error_text(own_error);
    } else if (records_error_text(result.status)) {
        r.error = bounded_error_text(result.stderr_text);
    }
    // Must follow every assignment above, since a member set later would not raise the version.
    r.schema_version = "1." + std::to_string(stamp_minor(r, result.telemetry));

    HistoryRunDraft draft{std::move(r)};
    if (result.events) {
        draft.events = std::span<const domain::events::ActionEvent>(*result.events);
    }
    return draft;
}

}  // namespace tavrin_core::io::history
