#pragma once

#include <expected>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/events/status.hpp"
#include "domain/events/timing_source.hpp"
#include "domain/events/tool_call_status.hpp"
#include "domain/history/run_work.hpp"
#include "domain/signals/failure_kind.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::events::TimingSource;
using tavrin_core::domain::events::ToolCallStatus;
using tavrin_core::domain::config::read_permission_mode;
using tavrin_core::domain::history::RunWork;
using tavrin_core::domain::signals::FailureKind;

// Each reads the enumeration from its name, or from an object whose single
// member is named after it and holds null. Fails with "unknown variant `x`,
// expected …", "invalid value: map, expected map with a single key",
// "invalid type: …, expected unit" or "invalid type: …, expected string or
// map" (null included).
std::expected<Status, platform::json::Error> read_status(platform::json::Source& in);
std::expected<OutputFormat, platform::json::Error> read_output_format(platform::json::Source& in);
std::expected<RunWork, platform::json::Error> read_run_work(platform::json::Source& in);
std::expected<FailureKind, platform::json::Error> read_failure_kind(platform::json::Source& in);

// The action event's two enumerations are read by the harness runner's own
// readers, by the same rules.
using tavrin_core::domain::events::read_timing_source;
using tavrin_core::domain::events::read_tool_call_status;

}  // namespace quorvel::tavrin::report
