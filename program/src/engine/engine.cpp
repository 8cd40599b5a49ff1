/*
 * Keeps the context of one run and the helpers that bring notes and judge decisions into it. Notes
 * pass from the inbox through `take_queued_notes` to `deliver_notes`, which stores them in the
 * engine and answers their senders. `criteria_section` later reads the stored notes back.
 */
#include "engine/engine.hpp"

#include <utility>

#include "engine/note_sections.hpp"

namespace quorvel::engine {

// Takes over the inbox but keeps only a reference to `provider`, which must outlive the engine.
Engine::Engine(std::string session, std::uint32_t default_max_turns, bool settle_on_noop,
               provider::Provider& provider, std::optional<notes::NoteInbox> inbox)
    : session(std::move(session)),
      default_max_turns(default_max_turns),
      settle_on_noop(settle_on_noop),
      provider(provider),
      inbox(std::move(inbox))
{
}

// Runs before the `inbox` member is destroyed. As the first settle reason wins, the cause given
// here takes the place of the plainer one `NoteInbox` would give on its own release.
Engine::~Engine()
{
    if (!inbox) {
        return;
    }
    if (conversation_started) {
        inbox->channel().settle(notes::settle_reason(report::MemberSettled{"the conversation's note inbox was dropped"}));
    } else {
        notes::settle_no_conversation(inbox->channel());
    }
}

std::vector<report::JudgeDecision> record_panel_decisions(Engine& engine, std::uint64_t turn)
{
    auto decisions = engine.provider.take_judge_decisions();
    // Returns early so that a call without decisions leaves no empty judged turn behind.
    if (decisions.empty()) {
        return decisions;
    }
    auto judged = engine.judged_turns.write();
    // Two calls in turn 3 with two and one decisions leave one entry holding three. The decisions
    // are copied, as the caller gets them too.
    if (!judged->empty() && judged->back().turn == turn) {
        judged->back().decisions.insert(judged->back().decisions.end(), decisions.begin(), decisions.end());
    } else {
        judged->push_back(report::JudgedTurn{turn, decisions});
    }
    return decisions;
}

notes::DeliveredNote record_delivered_note(Engine& engine, const notes::Note& note, notes::DeliveryParty party)
{
    notes::DeliveredNote delivered{note, party};
    engine.delivered_notes.write()->push_back(delivered);
    return delivered;
}

std::vector<notes::DeliveredNote> deliver_notes(std::vector<notes::ReceivedNote> received, Engine& engine,
                                                notes::DeliveryParty party, const notes::DeliveryOutcome& outcome)
{
    std::vector<notes::DeliveredNote> delivered;
    delivered.reserve(received.size());
    for (auto& note : received) {
        // Stored first, so the engine already holds the note when its sender hears the outcome.
        delivered.push_back(record_delivered_note(engine, note.note(), party));
        std::move(note).record_delivery(outcome);
    }
    return delivered;
}

std::vector<notes::ReceivedNote> take_queued_notes(Engine& engine)
{
    std::vector<notes::ReceivedNote> taken;
    if (!engine.inbox) {
        return taken;
    }
    // Runs until the queue is empty, so notes that arrive while it drains are taken as well.
    while (auto note = engine.inbox->channel().try_receive()) {
        taken.push_back(std::move(*note));
    }
    return taken;
}

std::optional<std::string> criteria_section(const Engine& engine, const std::optional<std::string>& done_when)
{
    std::vector<std::string> criteria;
    {
        // The inner block ends the read access before the section is rendered.
        auto delivered = engine.delivered_notes.read();
        for (const auto& note : *delivered) {
            if (note.note.criterion) {
                criteria.push_back(*note.note.criterion);
            }
        }
    }
    return notes::criteria_section(criteria, done_when);
}

}  // namespace quorvel::engine
