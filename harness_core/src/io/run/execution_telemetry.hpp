#pragma once

#include <optional>
#include <string>
#include <variant>

#include "domain/usage/millis.hpp"

namespace tavrin_core::io::run {

// Times the harness's turn markers let the runner measure.
struct ProviderMeasuredTelemetry {
    std::optional<domain::usage::Millis> model_ms{};
    std::optional<domain::usage::Millis> tool_ms{};
    std::optional<domain::usage::Millis> time_to_first_token_ms{};
    std::string started_at{};
    std::optional<std::string> finished_at{};

    bool operator==(const ProviderMeasuredTelemetry&) const = default;
};

// A launch that was started but gave nothing to measure.
struct PartialInvocationTelemetry {
    std::string started_at{};

    bool operator==(const PartialInvocationTelemetry&) const = default;
};

// Tool time seen on standard output, for harnesses without turn markers.
struct StdoutObservedTelemetry {
    domain::usage::Millis tool_ms = 0;

    bool operator==(const StdoutObservedTelemetry&) const = default;
};

// The execution telemetry of one harness result, in one of its three shapes.
using ExecutionTelemetry =
    std::variant<ProviderMeasuredTelemetry, PartialInvocationTelemetry, StdoutObservedTelemetry>;

}  // namespace tavrin_core::io::run
