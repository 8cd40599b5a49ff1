#pragma once

#include "report/record_writer.hpp"
#include "report/telemetry.hpp"

namespace quorvel::report {

// Each writes the record's members in order: members left out when absent
// are skipped, `SessionLink::finished_at` is `null` when absent, and the
// snapshot's `sessions` is always written while `attribution` is left out
// when empty.
void write_members(ObjectWriter& object, const Telemetry& telemetry);
void write_members(ObjectWriter& object, const PartyTelemetry& party);
void write_members(ObjectWriter& object, const SessionLink& link);
void write_members(ObjectWriter& object, const HarnessAttribution& attribution);
void write_members(ObjectWriter& object, const CandidateAttempt& candidate);
void write_members(ObjectWriter& object, const FellThrough& passed_over);

}  // namespace quorvel::report
