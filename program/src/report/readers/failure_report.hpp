#pragma once

#include <expected>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "report/report.hpp"

namespace quorvel::report {

// Reads the failure record: `schema_version` (any u32) and `error` required;
// `telemetry` none, `processes` and `judge_decisions` empty when left off.
// A journal line's leading `type` is passed over like any unlisted member.
std::expected<FailureReport, platform::json::Error> read_failure_report(platform::json::Source& in);
// Takes the parsed value over; refusals carry no position.
std::expected<FailureReport, platform::json::Error> failure_report_from_value(platform::json::Value value);

// `message` required; `kind` none when left off or null.
std::expected<FailureDetail, platform::json::Error> read_failure_detail(platform::json::Source& in);

}  // namespace quorvel::report
