#pragma once

#include <expected>

#include "json/error.hpp"
#include "json/source.hpp"
#include "provider/error.hpp"
#include "report/enumerations.hpp"

namespace quorvel::report {

// The enumerations of the program's own records. Each reads the variant's
// word ("assistant") or an object whose single member is named after it and
// holds null. Refusals: "unknown variant `x`, expected …", "invalid value:
// map, expected map with a single key", "invalid type: …, expected unit",
// and "invalid type: …, expected string or map" for any other value, null
// included.
std::expected<Role, platform::json::Error> read_role(platform::json::Source& in);
std::expected<JudgeKind, platform::json::Error> read_judge_kind(platform::json::Source& in);
std::expected<Decision, platform::json::Error> read_decision(platform::json::Source& in);
std::expected<TelemetryRole, platform::json::Error> read_telemetry_role(platform::json::Source& in);
std::expected<provider::ProviderErrorKind, platform::json::Error> read_provider_error_kind(
    platform::json::Source& in);

// As read_role and read_decision, over members an observation held back
// while its tag was sought: there the single member may also hold `{}`.
std::expected<Role, platform::json::Error> read_role_content(platform::json::Source& in);
std::expected<Decision, platform::json::Error> read_decision_content(platform::json::Source& in);

}  // namespace quorvel::report
