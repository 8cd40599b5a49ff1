#pragma once

#include <string_view>

#include "report/note.hpp"
#include "report/record_writer.hpp"
#include "report/settle_cause.hpp"
#include "report/turn_outcome.hpp"

namespace quorvel::report {

namespace notes {

// `addressee`, `text`, and `criterion` when the note adds one.
void write_members(ObjectWriter& object, const Note& note);
// `note`, then `delivered_to`.
void write_members(ObjectWriter& object, const DeliveredNote& delivered);

std::string_view word(Addressee addressee);
std::string_view word(DeliveryParty party);

}  // namespace notes

// One member named after the cause's variant, holding its one text.
void write_members(ObjectWriter& object, const SettleCause& cause);

// `outcome` ("taken" or "lost"), then for a lost turn `cause` and, when
// known, `harness`.
void write_members(ObjectWriter& object, const TurnOutcome& outcome);

}  // namespace quorvel::report
