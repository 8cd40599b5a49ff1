#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// Free-form `KEY=VALUE` labels a run attaches to its history, ordered by key
// (byte order), each key at most once.
using HistoryLabels = std::map<std::string, std::string>;

// Returns the message for the first rule that the label `key` = `value`
// breaks (key form, empty value, value longer than 256 characters, control
// characters in the value), or nothing when the pair is a valid label.
std::optional<std::string> check_history_label(std::string_view key, std::string_view value);

// Checks the labels in ascending byte order of their keys; fails with the
// message of the first pair that breaks the rule.
std::expected<void, std::string> validate_history_labels(const HistoryLabels& labels);

// Splits `KEY=VALUE` at its first `=` (nothing trimmed) and checks the pair;
// fails with "invalid history label `{text}`: expected KEY=VALUE" when there
// is no `=`, else with the message of `check_history_label`.
std::expected<std::pair<std::string, std::string>, std::string> parse_history_label_pair(std::string_view text);

// The labels of `pairs` in order, a later pair replacing an earlier value of
// its key; fails with the first pair's message.
std::expected<HistoryLabels, std::string> parse_history_label_list(std::span<const std::string> pairs);

// As `parse_history_label_list` over the pieces of `text` split at every
// `,` and trimmed of white space (so a trailing comma is an empty pair).
std::expected<HistoryLabels, std::string> parse_history_label_comma_list(std::string_view text);

// Moves every label of `source` into `target`; the source wins a shared key.
void extend_history_labels(HistoryLabels& target, HistoryLabels&& source);

// Reads a JSON object of string values ("a map", "a string" otherwise) and
// checks it; a broken label fails with its message.
std::expected<HistoryLabels, platform::json::Error> read_history_labels(platform::json::Source& in);

// Appends the labels as one compact JSON object in key order.
void write_history_labels(const HistoryLabels& labels, std::string& out);

}  // namespace tavrin_core::domain::history
