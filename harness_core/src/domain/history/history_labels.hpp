#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::domain::history {

// Returns the message for the first rule that the label `key` = `value`
// breaks (key form, empty value, value longer than 256 characters, control
// characters in the value), or nothing when the pair is a valid label.
std::optional<std::string> check_history_label(std::string_view key, std::string_view value);

// Checks the labels in ascending byte order of their keys; fails with the
// message of the first pair that breaks the rule.
std::expected<void, std::string> validate_history_labels(const std::map<std::string, std::string>& labels);

}  // namespace tavrin_core::domain::history
