#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "domain/usage/millis.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::usage::Millis;

// Times the harness's own turn markers measured. All five members must be
// given; all but `started_at` may be null.
struct ProviderMeasuredWire {
    std::string started_at{};  // a millisecond instant, as written
    std::optional<std::string> finished_at{};
    std::optional<Millis> model_ms{};
    std::optional<Millis> tool_ms{};
    std::optional<Millis> time_to_first_token_ms{};

    bool operator==(const ProviderMeasuredWire&) const = default;
};

// A launch that started but gave nothing to measure.
struct PartialInvocationWire {
    std::string started_at{};  // normalized to YYYY-MM-DDTHH:MM:SSZ

    bool operator==(const PartialInvocationWire&) const = default;
};

// Tool time seen on standard output.
struct StdoutObservedWire {
    Millis tool_ms = 0;

    bool operator==(const StdoutObservedWire&) const = default;
};

// One result's execution telemetry, in the shape its `source` member names.
using ExecutionTelemetry = std::variant<ProviderMeasuredWire, PartialInvocationWire, StdoutObservedWire>;

// The shape readers, each from an object or the array of its members.
// Fail with a member's refusal, "missing field `x`", "invalid length N,
// expected struct X with M elements" or "invalid type: …, expected struct X".
// A millisecond instant that is not exactly YYYY-MM-DDTHH:MM:SS.mmmZ fails
// with "must be an RFC 3339 UTC instant with milliseconds, e.g.
// 2026-01-01T00:00:00.000Z"; a start instant that is no RFC 3339 UTC instant
// with "must be an RFC 3339 UTC instant (`…`), got `…`".
std::expected<ProviderMeasuredWire, platform::json::Error> read_provider_measured(platform::json::Source& in);
std::expected<PartialInvocationWire, platform::json::Error> read_partial_invocation(platform::json::Source& in);
std::expected<StdoutObservedWire, platform::json::Error> read_stdout_observed(platform::json::Source& in);

// Reads execution telemetry (never null: callers read null as none) by its
// string member `source`. Fails with "execution telemetry is missing string
// field `source`", "unknown execution telemetry source `x`" or the shape's
// own refusal.
std::expected<ExecutionTelemetry, platform::json::Error> read_execution_telemetry(platform::json::Source& in);
std::expected<ExecutionTelemetry, platform::json::Error> execution_telemetry_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
