#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>

#include "cli/cli_error.hpp"
#include "config/provider_spec.hpp"
#include "provider/provider.hpp"

namespace quorvel::provider {

// Builds the provider tree of `spec`, nested entries included. A refusal
// met here becomes a configuration error whose message is the provider
// error's display; a nested entry's error is passed on unchanged.
std::expected<std::unique_ptr<Provider>, cli::CliError> from_config(const config::ProviderSpec& spec);

// Installs `hook` in every provider of the tree that starts child processes.
std::unique_ptr<Provider> with_spawn_hook(std::unique_ptr<Provider> provider,
                                          const std::shared_ptr<spawn::SpawnHook>& hook);

// The judge configuration of a `tavrin` provider: the configured path when
// there is one, else "tavrin.judge.toml" when a regular file of that name
// (links followed) is in `directory`, else none.
std::optional<std::string> judge_config_for(const std::optional<std::string>& configured,
                                            const std::filesystem::path& directory);

}  // namespace quorvel::provider
