#pragma once

#include <expected>

#include "io/run/run_report.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "tavrin/report/control_report.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/fallback_report.hpp"
#include "tavrin/report/run_result.hpp"
#include "tavrin/report/session_report.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::io::run::RunReport;

// Reads a run report from an object (nine members required) or from the
// array of all 21 members, null standing for none. Fails with the first
// refusal met, nested ones word for word without a path: a member's own,
// "missing field `x`", "invalid length N, expected struct RunReport with 21
// elements", "invalid length N, expected fewer elements in array", "invalid
// type: …, expected struct RunReport".
std::expected<RunReport, platform::json::Error> read_run_report(platform::json::Source& in);
std::expected<RunReport, platform::json::Error> run_report_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
