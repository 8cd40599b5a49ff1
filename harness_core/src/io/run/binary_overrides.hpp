#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/config/file_config.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

// Where a run finds each harness's executable besides the search path: the
// explicit "ID=PATH" overrides by harness name (mock harnesses included) and
// the configured `bin` values by identity (a variant's key already falls
// back to its harness table's `bin`).
struct BinaryOverrides {
    std::map<std::string, std::string> explicit_bins;
    std::map<std::string, std::string> configured;
};

// The executable chosen for one candidate and where the search path put it.
struct ResolvedBinary {
    std::string program;                           // the name or path chosen
    std::optional<std::filesystem::path> resolved;  // found on the search path
    bool found = false;
};

// "ID=PATH" entries split at their first "=", a later entry replacing an
// earlier one of the same key. Fails with BinOverrideInvalid for the first
// entry without "=".
std::expected<std::map<std::string, std::string>, RunError> parse_bin_overrides(
    std::span<const std::string> entries);

// The configured `bin` of every harness table by registry id, and of every
// declared variant by "id:variant" (its own, else its harness table's).
std::map<std::string, std::string> configured_bins(const domain::config::FileConfig& config);

// "TAVRIN_BIN_{NAME}": the name upper-cased, "-" and ":" as "_".
std::string binary_env_var(std::string_view name);

// The executable of `identity`: an explicit override (whole identity, then
// its id part), else a set, UTF-8, non-empty TAVRIN_BIN_ variable (likewise),
// else the configured `bin`, else the registry's executable name; then
// looked up on the search path.
ResolvedBinary resolve_binary(const domain::harness::HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryOverrides& bins);

}  // namespace tavrin_core::io::run
