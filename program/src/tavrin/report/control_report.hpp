#pragma once

#include <expected>

#include "domain/harness/control_shape.hpp"
#include "io/run/control_report.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::harness::ControlShape;
using tavrin_core::io::run::ControlEvent;
using tavrin_core::io::run::ControlRefusal;
using tavrin_core::io::run::ControlRefused;
using tavrin_core::io::run::ControlReport;
using tavrin_core::io::run::ControlServed;
using tavrin_core::io::run::ControlVerb;

// The five mechanism names ("claude-control-request", …, "crush-http"), or a
// single-member object holding null; refusals as every enumeration's.
std::expected<ControlShape, platform::json::Error> read_control_shape(platform::json::Source& in);

// Reads an event from an object whose `outcome` ("served" or "refused") may
// stand anywhere, or from an array whose first element is the outcome. The
// tag's refusals win: "unknown variant `x`, expected `served` or `refused`",
// "invalid type: …, expected variant identifier", "missing field
// `outcome`"; then the variant's members by the usual rules. `verb` and
// `reason` also accept an empty object as the unit value.
std::expected<ControlEvent, platform::json::Error> read_control_event(platform::json::Source& in);

// Reads the section from an object or the array of its three members.
// `socket` must be an absolute path here ("`x` is not an absolute path");
// otherwise fails as every record.
std::expected<ControlReport, platform::json::Error> read_control_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
