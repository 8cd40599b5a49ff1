#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "config/config.hpp"
#include "config/provider_kind.hpp"

namespace quorvel::config {

// One layer of optional overrides of a run: the `QUORVEL_*` variables or
// the flags of `quorvel run`. An absent member changes nothing.
struct RunOverrides {
    std::optional<std::string> judge_config;
    std::optional<std::string> skill;  // a path, relative to the working directory
    std::optional<std::string> system_prompt;
    std::optional<std::string> task;
    std::optional<std::string> persona;
    std::optional<std::string> done_when;
    std::optional<std::vector<std::string>> artifacts;  // replaces the whole list
    std::optional<std::string> session;
    std::optional<std::uint32_t> max_turns;
    std::optional<ProviderKind> provider;

    // Reads the `QUORVEL_*` variables. Fails on a malformed
    // QUORVEL_MAX_TURNS or QUORVEL_PROVIDER, the first one read.
    static std::expected<RunOverrides, ConfigError> from_env();

    // As `from_env`, over `raw`, which gives a variable's bytes or nullopt
    // when it is unset.
    static std::expected<RunOverrides, ConfigError> from_variables(
        const std::function<std::optional<std::string>(std::string_view)>& raw);

    // The flags of `quorvel run`; `--task -` must already hold the text read
    // from standard input. No `--artifact` is no override.
    static RunOverrides from_args(const cli::RunArgs& args);
};

// Lays `overrides` over `config`. A user member given to a configuration
// without a `user` section creates one.
void apply_overrides(Config& config, RunOverrides overrides);

// Splits a `;`-separated path list: `"` opens and closes a stretch in which
// `;` is ordinary (the quotes are dropped), empty entries are dropped, and
// bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> split_path_list(std::string_view list);

}  // namespace quorvel::config
