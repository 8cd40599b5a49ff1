#pragma once

// State shared by the conversation loop and the supervisor phase; internal
// to the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/run_plan.hpp"
#include "engine/engine.hpp"
#include "engine/observer.hpp"
#include "provider/error.hpp"
#include "report/report.hpp"

namespace quorvel::engine::detail {

struct Conversation {
    Conversation(Engine& engine, const config::ConversationSettings& settings, bool observed,
                 const RunObserver& observer)
        : engine(engine), settings(settings), observed(observed), observer(observer)
    {
    }

    Engine& engine;
    const config::ConversationSettings& settings;
    bool observed;
    const RunObserver& observer;

    std::vector<report::Message> transcript;
    report::Usage usage;
    std::uint32_t turn_cap = 0;
    std::string skill_session;
    std::string supervisor_history;
    std::optional<std::string> previous_reply;
    std::uint32_t noop_streak = 0;
    bool stop = false;
    std::uint32_t lost_in_a_row = 0;

    std::uint64_t assistant_messages() const;
    std::uint64_t turn_number() const { return assistant_messages() + 1; }
    bool emit(const report::Observation& observation) const { return observer(observation); }
};

// How a conversation ends.
struct Ending {
    std::optional<std::string> completion_reason;
    std::optional<std::string> settled_reason;
    bool stopped_early = false;

    static Ending plain() { return Ending{std::nullopt, std::nullopt, false}; }
    static Ending stopped() { return Ending{std::nullopt, std::nullopt, true}; }
    static Ending completed(std::string reason) { return Ending{std::move(reason), std::nullopt, false}; }
    static Ending settled(std::string reason) { return Ending{std::nullopt, std::move(reason), false}; }
};

// What a step of the conversation leads to: the next turn (nullopt), an
// ending, or an error.
using Step = std::expected<std::optional<Ending>, provider::ProviderError>;

// The supervisor phase of `turn` after a worker turn that did not end the
// conversation.
Step supervisor_phase(Conversation& conversation, std::uint64_t turn);

// The answer to a failed worker turn: hand it to the supervisor as a lost
// turn when the provider allows it, else end with `error`.
Step failure_handoff(Conversation& conversation, std::uint64_t turn, provider::ProviderError error);

// The history files of the worker's harness runs so far.
std::vector<std::string> agent_history_files(const provider::Provider& provider);

}  // namespace quorvel::engine::detail
