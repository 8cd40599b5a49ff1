#pragma once

#include <string_view>

namespace tavrin_core::domain::config {

// True when `text` is a portable environment-variable name: an ASCII letter
// or `_`, then ASCII letters, digits or `_`. The empty text is not a name.
bool is_env_var_name(std::string_view text);

}  // namespace tavrin_core::domain::config
