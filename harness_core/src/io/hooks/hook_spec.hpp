#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::io::hooks {

// A pre-tool hook to install.
struct HookSpec {
    std::string command;                     // run by the harness before a tool call
    std::optional<std::string> matcher{};    // written by the shapes that carry one
    std::optional<std::uint64_t> timeout{};  // likewise
    std::optional<std::string> plugin_name{};
    std::optional<std::string> description{};  // replaces the goose manifest's

    // `plugin_name`, else "tavrin".
    std::string_view name() const { return plugin_name ? std::string_view(*plugin_name) : "tavrin"; }
};

// True when `name` may name a hook: 1 to 64 ASCII letters, digits, `.`, `_`
// or `-`, the first a letter or digit. The name becomes file and folder
// names and is written unescaped into a plugin manifest and a plugin script,
// so separators, `..`, quotes, backslashes and control characters must never
// reach it.
bool is_safe_hook_name(std::string_view name);

}  // namespace tavrin_core::io::hooks
