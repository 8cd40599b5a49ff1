#pragma once

#include <expected>

#include "io/run/run_result.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::io::run::RunResult;

// Reads a result from an object or from the array of its 31 members, where
// only `telemetry` and `work` may be missing (as none). Fails with the
// first refusal met: a member's own, "duplicate field `x`", then "missing
// field `x`" for the first absent required member; "invalid length N,
// expected struct RunResult with 31 elements", "invalid length N, expected
// fewer elements in array"; "invalid type: …, expected struct RunResult".
std::expected<RunResult, platform::json::Error> read_run_result(platform::json::Source& in);
std::expected<RunResult, platform::json::Error> run_result_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
