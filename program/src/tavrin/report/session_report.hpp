#pragma once

#include <expected>

#include "io/run/batch_report.hpp"
#include "io/run/session_report.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::io::run::BatchReport;
using tavrin_core::io::run::BatchStrategy;
using tavrin_core::io::run::SessionPhase;
using tavrin_core::io::run::SessionReport;

// Enumerations from "create"/"continue" and "speed"/"min-tokens" (or a
// single-member object holding null); refusals as every enumeration's.
std::expected<SessionPhase, platform::json::Error> read_session_phase(platform::json::Source& in);
std::expected<BatchStrategy, platform::json::Error> read_batch_strategy(platform::json::Source& in);

// Each from an object or the array of all its members. Fail with a member's
// refusal, "missing field `x`", "invalid length N, expected struct X with M
// elements", "invalid length N, expected fewer elements in array" or
// "invalid type: …, expected struct SessionReport" (or BatchReport).
std::expected<SessionReport, platform::json::Error> read_session_report(platform::json::Source& in);
std::expected<BatchReport, platform::json::Error> read_batch_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
