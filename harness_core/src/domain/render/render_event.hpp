#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/events/action_event.hpp"
#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::render {

// The console text of one event: a message, reasoning, a shell command, a
// summary of edited paths or a one-line tool summary, with a failure mark
// when a tool failed; nullopt for events the transcript skips. Lines after
// the first are already indented under the first line's marker.
std::optional<std::string> render_event(const events::ActionEvent& event);

// `prefix` and the sanitized, trimmed `text`, later lines indented by the
// prefix's width; nullopt when the text is blank.
std::optional<std::string> prefixed_lines(std::string_view prefix, std::string_view text);

// The texts of `items` when every element is a string; nullopt otherwise.
std::optional<std::vector<std::string>> json_string_items(std::span<const Json> items);

// The `path` string members of the elements that have one, in order.
std::vector<std::string> change_paths(std::span<const Json> items);

// One edit line ("✎ " and the sanitized path) per path.
std::vector<std::string> decorate_lines(std::span<const std::string> paths);

}  // namespace tavrin_core::domain::render
