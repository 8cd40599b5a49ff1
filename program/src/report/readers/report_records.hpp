#pragma once

#include <expected>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "report/report.hpp"

namespace quorvel::report {

// The readers of the run report and its parts, each from an object (members
// by exact name, others passed over; the first refused value wins over an
// absent required member) or from the array of its members in declaration
// order. A turn number and an event index name "usize" in their refusals;
// a value that is neither object nor array is refused as "struct X".

// `schema_version` (any u32) and `transcript` required; every list empty,
// every optional member none and `stopped_early` false when left off.
std::expected<Report, platform::json::Error> read_report(platform::json::Source& in);
// Takes the parsed value over; refusals carry no position.
std::expected<Report, platform::json::Error> report_from_value(platform::json::Value value);

std::expected<Transcript, platform::json::Error> read_transcript(platform::json::Source& in);
std::expected<Message, platform::json::Error> read_message(platform::json::Source& in);
std::expected<NamedVerdict, platform::json::Error> read_named_verdict(platform::json::Source& in);
// `value` required: a boolean or a number; `reason` the empty text when left off.
std::expected<JudgeVerdict, platform::json::Error> read_judge_verdict(platform::json::Source& in);
std::expected<JudgedTurn, platform::json::Error> read_judged_turn(platform::json::Source& in);
std::expected<JudgeDecision, platform::json::Error> read_judge_decision(platform::json::Source& in);
std::expected<ControlAddress, platform::json::Error> read_control_address(platform::json::Source& in);

}  // namespace quorvel::report
