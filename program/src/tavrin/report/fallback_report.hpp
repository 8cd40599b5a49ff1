#pragma once

#include <expected>

#include "io/run/fallback_report.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::io::run::FallbackReport;
using tavrin_core::io::run::FallThrough;
using tavrin_core::io::run::FallThroughReason;

// The kebab-case reason names ("not-installed", "rate-limit", …), or a
// single-member object holding null; refusals as every enumeration's.
std::expected<FallThroughReason, platform::json::Error> read_fall_through_reason(platform::json::Source& in);

// From an object or an array whose third element may be left off (`detail`
// none, `stopped_without_work` false). Fail with a member's refusal,
// "missing field `x`", "invalid length N, expected struct X with 3
// elements" or "invalid type: …, expected struct FallThrough" (or
// FallbackReport).
std::expected<FallThrough, platform::json::Error> read_fall_through(platform::json::Source& in);
std::expected<FallbackReport, platform::json::Error> read_fallback_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
