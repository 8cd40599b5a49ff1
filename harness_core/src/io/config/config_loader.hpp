#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "domain/config/config_layer.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::config {

// Whether the caller switched configuration off (reading nothing at all).
enum class NoConfig : bool { no, yes };

// Finds, reads and validates the configuration layers, weakest first.
// With `no_config`, or `TAVRIN_NO_CONFIG` set to anything but "0" or
// "false", there are none. With `paths`, their chains in the order given
// (relative paths taken from the process's directory); otherwise the user
// file's chain (`TAVRIN_CONFIG`, else `tavrin/config.toml` in the user
// configuration folder) and the chain of the first `tavrin.toml` or
// `.tavrin.toml` found from `cwd` up. Each file brings its `extends` chain,
// deepest base first. Last comes the layer of the `TAVRIN_` variables, when
// one is set. Fails with `ConfigRead`, `ConfigInvalid` or
// `ConfigEnvOverride` at the first fault.
std::expected<std::vector<domain::config::ConfigLayer>, run::RunError>
load_layers(std::span<const std::filesystem::path> paths, NoConfig no_config, const std::filesystem::path& cwd);

// The layers of `load_layers` folded in order onto the empty configuration,
// with their sources. Fails as `load_layers` does.
std::expected<domain::config::MergedConfig, run::RunError>
load_merged_config(std::span<const std::filesystem::path> paths, NoConfig no_config,
                   const std::filesystem::path& cwd);

// Reads one file's text and validates it; fails with the reader's full text
// (position lines included) or the first broken rule.
std::expected<domain::config::FileConfig, std::string> validate_file_text(std::string_view text);

}  // namespace tavrin_core::io::config
