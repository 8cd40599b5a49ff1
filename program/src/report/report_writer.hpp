#pragma once

#include <string>

#include "report/record_writer.hpp"
#include "report/report.hpp"
#include "report/spawned_process_writer.hpp"
#include "report/telemetry_writer.hpp"
#include "report/usage_writer.hpp"

namespace quorvel::report {

// Each writes the record's members in order into an open object. Optional
// members and empty lists are left out, except the report's `control` and
// `supervisor_control` (`null` when absent) and the lists a record always
// carries (`Transcript::messages`, `JudgedTurn::decisions`).
void write_members(ObjectWriter& object, const Report& report);
void write_members(ObjectWriter& object, const FailureReport& failure);
void write_members(ObjectWriter& object, const FailureDetail& detail);
void write_members(ObjectWriter& object, const Transcript& transcript);
void write_members(ObjectWriter& object, const Message& message);
void write_members(ObjectWriter& object, const ToolEvent& event);
void write_members(ObjectWriter& object, const NamedVerdict& verdict);
void write_members(ObjectWriter& object, const JudgeVerdict& verdict);
void write_members(ObjectWriter& object, const JudgedTurn& turn);
void write_members(ObjectWriter& object, const JudgeDecision& decision);
void write_members(ObjectWriter& object, const ControlAddress& address);

// Writes the member `key` holding the bare boolean or number.
void field_judge_value(ObjectWriter& object, std::string_view key, const JudgeValue& value);

}  // namespace quorvel::report
