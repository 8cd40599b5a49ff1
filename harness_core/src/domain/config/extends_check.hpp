#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrin_core::domain::config {

// Returns the `extends` path unchanged when it is non-empty and holds no NUL;
// otherwise fails with "`extends` must be a non-empty path without NUL".
// Where the path leads is the loader's concern.
std::expected<std::string, std::string> check_extends(std::string_view text);

}  // namespace tavrin_core::domain::config
