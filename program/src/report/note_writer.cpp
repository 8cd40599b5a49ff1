/*
 * Writes notes, settle causes and turn outcomes as members of an object that the caller has opened
 * and will end. Optional parts are left out when they are not set, instead of being written as
 * null.
 */
#include "report/note_writer.hpp"

namespace quorvel::report {

namespace notes {

std::string_view word(Addressee addressee)
{
    switch (addressee) {
    case Addressee::worker: return "worker";
    case Addressee::supervisor: return "supervisor";
    case Addressee::both: return "both";
    }
    return "both";
}

std::string_view word(DeliveryParty party)
{
    return party == DeliveryParty::supervisor ? "supervisor" : "worker";
}

void write_members(ObjectWriter& object, const Note& note)
{
    object.field_string("addressee", word(note.addressee));
    object.field_string("text", note.text);
    if (note.criterion) {
        object.field_string("criterion", *note.criterion);
    }
}

void write_members(ObjectWriter& object, const DeliveredNote& delivered)
{
    field_record(object, "note", delivered.note);
    object.field_string("delivered_to", word(delivered.delivered_to));
}

}  // namespace notes

void write_members(ObjectWriter& object, const SettleCause& cause)
{
    // Nests one text under the variant's name and ends the inner object before the outer one is
    // used again. A MemberSettled whose outcome is "x" becomes `"member_settled":{"outcome":"x"}`.
    const auto variant = [&](std::string_view name, std::string_view key, const std::string& text) {
        ObjectWriter inner = object.field_object(name);
        inner.field_string(key, text);
        inner.end();
    };
    if (const auto* completed = std::get_if<ConversationCompleted>(&cause)) {
        variant("conversation_completed", "completion_reason", completed->completion_reason);
    } else if (const auto* settled = std::get_if<MemberSettled>(&cause)) {
        variant("member_settled", "outcome", settled->outcome);
    } else if (const auto* none = std::get_if<NoConversation>(&cause)) {
        variant("no_conversation", "reason", none->reason);
    }
}

void write_members(ObjectWriter& object, const TurnOutcome& outcome)
{
    const auto* lost = std::get_if<TurnLost>(&outcome);
    // The test is for a lost turn, so whatever else the variant holds is written as "taken" and
    // has no further members.
    if (lost == nullptr) {
        object.field_tag_str("outcome", "taken");
        return;
    }
    object.field_tag_str("outcome", "lost");
    object.field_string("cause", lost->cause);
    // The cause is always written for a lost turn, the harness just when one is known.
    if (lost->harness) {
        object.field_string("harness", *lost->harness);
    }
}

}  // namespace quorvel::report
