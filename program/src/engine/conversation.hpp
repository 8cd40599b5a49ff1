#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/run_plan.hpp"
#include "engine/engine.hpp"
#include "engine/observer.hpp"
#include "engine/outcome.hpp"
#include "provider/error.hpp"
#include "report/report.hpp"

namespace quorvel::engine {

// Runs the simulated-user conversation: worker turns, supervisor decisions
// and the end checks. `observed` says whether a real observer is attached
// (only then are live harness actions forwarded). Fails with the provider
// error that ended the conversation.
std::expected<ConversationOutcome, provider::ProviderError> conversation_loop(
    Engine& engine, const config::ConversationSettings& settings, bool observed, const RunObserver& observer);

// The assistant message a successful worker turn appends.
report::Message assistant_message(std::string text, std::vector<report::ToolEvent> events);

// The settled reason after repeated no-op exchanges.
std::string noop_settled_reason();

// A worker reply folded for the no-op comparison: maximal runs of letters
// and digits, lower-cased, joined by single spaces.
std::string normalize_reply(std::string_view reply);

// The state of one worker turn's live event forwarding.
struct AgentEventForwarding {
    const RunObserver& observer;
    const std::uint64_t& turn;
    bool& stop;
};

// Forwards one harness action of the worker's turn as a `tool` observation
// (when it is one) and an `action` observation. True (the observer asked to
// stop) sets the stop flag and asks the provider to cancel the turn.
bool forward_agent_event(AgentEventForwarding& state, const provider::ActionEvent& event);

}  // namespace quorvel::engine
