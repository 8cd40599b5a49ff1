#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/file_config.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// An `env_from` entry whose credentials directory is missing: the child
// variable, the parent variable and the path the parent variable holds.
struct MissingCredentials {
    std::string child;
    std::string parent;
    std::string path;

    bool operator==(const MissingCredentials&) const = default;
};

// The environment configuration adds for the candidate `identity`, in the
// order it is applied (a later pair wins): the top-level `env`, the
// harness's `env`, then for a configured variant its environment file
// (relative to `cwd`), its `env` and its `env_from` copies of parent
// variables. Fails with VariantEnvRead, VariantEnvPermissions (not a regular
// file, or readable by group or others), VariantEnvLine or
// VariantEnvIndirection (a parent variable unset or not UTF-8).
std::expected<EnvPairs, RunError> variant_env(const domain::config::FileConfig& config, std::string_view identity,
                                              const std::filesystem::path& cwd);

// The first `env_from` entry of the variant whose parent variable holds an
// absolute path that does not exist, so the identity has no credentials.
// Unset, non-UTF-8 and relative values are passed over. Never fails.
std::optional<MissingCredentials> missing_credentials_dir(const domain::config::FileConfig& config,
                                                          std::string_view identity);

// The NAME=VALUE pairs of an environment file's text, or the number of the
// first bad line (counting every line from 1).
std::expected<EnvPairs, std::uint64_t> parse_env_file(std::string_view text);

}  // namespace tavrin_core::io::run
