#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/provider_kind.hpp"

namespace quorvel::config {

// One provider entry of `quorvel.yaml` as read, before validation. Every key
// is optional; entries nest under `skill`, `judge` and `judges`.
struct ProviderConfig {
    ProviderKind kind = ProviderKind::tavrin;
    std::optional<std::string> bin;
    std::optional<std::string> judge_config;
    std::optional<std::string> instructions;
    std::optional<bool> events;
    std::optional<bool> allow_writable_judges;
    std::optional<bool> stream;
    std::optional<bool> control;
    std::optional<std::vector<std::string>> mock_harness;
    std::optional<std::vector<std::string>> command;
    std::optional<std::string> config;  // a path, as written
    std::optional<std::string> diff_base;
    std::optional<std::vector<std::string>> args;
    std::unique_ptr<ProviderConfig> skill;
    std::unique_ptr<ProviderConfig> judge;
    std::optional<std::vector<ProviderConfig>> judges;
    std::optional<std::string> label;
};

}  // namespace quorvel::config
