#pragma once

#include <expected>
#include "domain/usage/millis.hpp"
#include "io/run/execution_telemetry.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::usage::Millis;
using tavrin_core::io::run::ExecutionTelemetry;
using tavrin_core::io::run::PartialInvocationTelemetry;
using tavrin_core::io::run::ProviderMeasuredTelemetry;
using tavrin_core::io::run::StdoutObservedTelemetry;

// The shape readers, each from an object or the array of its members. The
// measured shape lists started_at, finished_at, model_ms, tool_ms and
// time_to_first_token_ms, all required, all but `started_at` nullable; the
// partial shape only `started_at`; the stdout shape only `tool_ms`. Messages
// name the shapes ProviderMeasuredWire, PartialInvocationWire and
// StdoutObservedWire. Fail with a member's refusal, "missing field `x`",
// "invalid length N, expected struct …Wire with M elements" or "invalid
// type: …, expected struct …Wire". A measured instant that is not exactly
// YYYY-MM-DDTHH:MM:SS.mmmZ fails with "must be an RFC 3339 UTC instant with
// milliseconds, e.g. 2026-01-01T00:00:00.000Z"; a partial start that is no
// RFC 3339 UTC instant with "must be an RFC 3339 UTC instant (`…`), got `…`".
std::expected<ProviderMeasuredTelemetry, platform::json::Error> read_provider_measured(platform::json::Source& in);
std::expected<PartialInvocationTelemetry, platform::json::Error> read_partial_invocation(platform::json::Source& in);
std::expected<StdoutObservedTelemetry, platform::json::Error> read_stdout_observed(platform::json::Source& in);

// Reads execution telemetry (never null: callers read null as none) by its
// string member `source`. Fails with "execution telemetry is missing string
// field `source`", "unknown execution telemetry source `x`" or the shape's
// own refusal.
std::expected<ExecutionTelemetry, platform::json::Error> read_execution_telemetry(platform::json::Source& in);
std::expected<ExecutionTelemetry, platform::json::Error> execution_telemetry_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
