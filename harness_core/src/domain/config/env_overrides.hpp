#pragma once

#include <expected>
#include <optional>
#include <string>

#include "domain/config/file_config.hpp"

namespace tavrin_core::domain::config {

// Reads the 22 `TAVRIN_` override variables (`TAVRIN_ALL` to
// `TAVRIN_HISTORY_LABELS`) into one configuration holding exactly the keys
// whose variables are set; a variable that is unset, empty or not UTF-8
// counts as not set. Returns nothing when none is set. Fails with the first
// refused value in reading order, else with the message of `validate()` on
// the whole layer.
std::expected<std::optional<FileConfig>, std::string> env_overrides();

}  // namespace tavrin_core::domain::config
