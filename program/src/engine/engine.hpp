#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/note_channel.hpp"
#include "engine/owned_cell.hpp"
#include "provider/provider.hpp"
#include "report/report.hpp"

namespace quorvel::engine {

// The context of one run: what the conversation, the judgements and the
// assessment share. Touched only on the run's thread; the members that
// change during the run sit in owned cells.
struct Engine {
    Engine(std::string session, std::uint32_t default_max_turns, bool settle_on_noop,
           provider::Provider& provider, std::optional<notes::NoteInbox> inbox = std::nullopt);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Settles a note inbox it still holds: as a dropped inbox once the
    // conversation started, as no conversation before.
    ~Engine();

    const std::string session;
    const std::uint32_t default_max_turns;
    const bool settle_on_noop;
    provider::Provider& provider;
    std::optional<notes::NoteInbox> inbox;
    bool conversation_started = false;

    OwnedCell<std::optional<std::chrono::steady_clock::time_point>> started_at;
    OwnedCell<std::vector<notes::DeliveredNote>> delivered_notes;
    OwnedCell<std::optional<std::string>> worktree;
    OwnedCell<std::vector<std::string>> artifacts;
    OwnedCell<std::vector<report::JudgedTurn>> judged_turns;
};

// Moves the provider's panel decisions of the last supervisor call into the
// judged turns (joining the last entry when it has the same turn) and
// returns them.
std::vector<report::JudgeDecision> record_panel_decisions(Engine& engine, std::uint64_t turn);

// Appends `note` as delivered to `party` and returns its delivered form.
notes::DeliveredNote record_delivered_note(Engine& engine, const notes::Note& note, notes::DeliveryParty party);

// Records each received note as delivered to `party`, logs `outcome` for it
// on its channel, and returns the delivered forms in order.
std::vector<notes::DeliveredNote> deliver_notes(std::vector<notes::ReceivedNote> received, Engine& engine,
                                                notes::DeliveryParty party, const notes::DeliveryOutcome& outcome);

// Every note queued in the engine's inbox right now; empty without an inbox.
std::vector<notes::ReceivedNote> take_queued_notes(Engine& engine);

// The criteria that delivered notes added, in delivery order, with the
// completion criterion, rendered as the criteria section (none when there
// is neither).
std::optional<std::string> criteria_section(const Engine& engine, const std::optional<std::string>& done_when);

}  // namespace quorvel::engine
