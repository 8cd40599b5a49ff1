#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::domain::history {

// "<project slug>/<stem>.jsonl" when `is_session_path` accepts it, else
// nothing.
std::optional<std::string> session_path(std::string_view project_slug, std::string_view stem);

// True for a path of exactly one separator (`/` or `\`) between a project
// part (not empty, `.`, `..` or `.index.d`, no `:`) and a file part (no `:`,
// at least one character before ".jsonl").
bool is_session_path(std::string_view text);

}  // namespace tavrin_core::domain::history
