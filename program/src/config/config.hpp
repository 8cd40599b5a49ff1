#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"
#include "config/provider_config.hpp"

namespace quorvel::config {

// How an eval is scored.
enum class JudgeKind {
    boolean,
    numeric,
};

// The simulated user and supervisor. Absent members are left to the plan.
struct UserConfig {
    std::string persona;
    std::optional<std::string> done_when;
    std::optional<std::uint32_t> max_turns;
    std::optional<bool> settle_on_noop;
    std::vector<std::string> artifacts;
};

// One evaluation criterion as written.
struct EvalConfig {
    std::string criterion;
    JudgeKind kind = JudgeKind::boolean;
    std::optional<std::pair<double, double>> scale;  // minimum, maximum
};

// The whole `quorvel.yaml`, as read: nothing is defaulted beyond absence.
struct Config {
    ProviderConfig provider;
    std::optional<std::string> skill;  // a path, as written
    std::optional<std::string> system_prompt;
    std::optional<std::string> task;
    std::optional<UserConfig> user;
    std::optional<std::string> session;
    std::vector<EvalConfig> evals;
    std::optional<std::string> assessment;

    // Reads the configuration file's text. Fails with a one-line text: an
    // optional key path, the message and an optional position.
    static std::expected<Config, ConfigError> from_yaml_str(std::string_view text);
};

}  // namespace quorvel::config
