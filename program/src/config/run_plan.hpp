#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/eval_spec.hpp"
#include "config/judge_posture.hpp"
#include "config/provider_spec.hpp"
#include "skill/skill_ref.hpp"

namespace quorvel::config {

// The simulated user as configured, without defaults.
struct UserSettings {
    std::string persona;
    std::vector<std::string> artifacts;
    std::optional<std::string> done_when;
    std::optional<std::uint32_t> max_turns;
};

// What the conversation is about.
struct ConversationSettings {
    skill::SkillRef skill;
    std::string task;  // untrimmed; never blank
    std::optional<UserSettings> user;
};

// The complete, validated description of one run.
struct RunPlan {
    std::string session;
    std::uint32_t max_turns = 8;
    bool settle_on_noop = true;
    ConversationSettings conversation;
    std::vector<EvalSpec> evals;
    std::optional<std::string> done_when;
    std::optional<std::string> assessment;  // untrimmed; absent when blank
    ProviderSpec provider;

    // Fills the defaults, validates the provider, loads the skill, checks
    // the judges and resolves the evals. Fails with the first fault.
    static std::expected<RunPlan, ConfigError> resolve(Config config, const PostureAccess& access);
};

}  // namespace quorvel::config
