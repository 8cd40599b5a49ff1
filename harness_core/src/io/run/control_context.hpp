#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/config/permission_mode.hpp"
#include "io/run/turn_control.hpp"

namespace tavrin_core::io::run {

// What a run that steers its turns shares with each candidate's turn.
// Owned by the run driver for the whole run mode.
struct ControlContext {
    std::string working_dir{};
    // The harness identity the run's named session is bound to, and that
    // session's token (codex: the thread id).
    std::optional<std::pair<std::string, std::string>> session_binding{};
    std::shared_ptr<TurnControl> turn_handle = std::make_shared<TurnControl>();
    // The prompt prepared for each candidate position; missing or absent
    // counts as empty.
    std::vector<std::optional<std::string>> candidate_prompts{};
    domain::config::PermissionMode permission_mode = domain::config::PermissionMode::default_;

    // The prompt of candidate `position`, empty when there is none.
    std::string prompt_for(std::size_t position) const
    {
        if (position < candidate_prompts.size() && candidate_prompts[position]) {
            return *candidate_prompts[position];
        }
        return {};
    }
};

}  // namespace tavrin_core::io::run
