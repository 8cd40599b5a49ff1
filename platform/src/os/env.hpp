#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::env {

enum class VarError {
    not_present,  // unset
    not_unicode,  // set, but its bytes are not valid UTF-8
};

// Reads the environment variable `name` as text.
std::expected<std::string, VarError> var(std::string_view name);

// Reads the environment variable `name` as raw bytes; nullopt when unset.
std::optional<std::string> var_os(std::string_view name);

// Every variable of this process's environment as NAME and raw value, in
// the environment's order; an entry without `=` is passed over.
std::vector<std::pair<std::string, std::string>> all_vars_os();

// The text of `error` as shown to users: "environment variable not found"
// or "environment variable was not valid unicode".
std::string_view describe(VarError error);

}  // namespace platform::env
