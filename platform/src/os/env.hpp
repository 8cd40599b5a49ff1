#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::env {

enum class VarError {
    not_present,  // unset
    not_unicode,  // set, but its bytes are not valid UTF-8
};

// Reads the environment variable `name` as text.
std::expected<std::string, VarError> var(std::string_view name);

// Reads the environment variable `name` as raw bytes; nullopt when unset.
std::optional<std::string> var_os(std::string_view name);

// The text of `error` as shown to users: "environment variable not found"
// or "environment variable was not valid unicode".
std::string_view describe(VarError error);

}  // namespace platform::env
