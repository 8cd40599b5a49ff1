#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "io/run/run_error.hpp"

namespace tavrin_core::mock {

// Checks a path text (absolute, backslashes already turned into forward
// slashes) before it is joined into a hook command, which harnesses split
// at blanks and run through a shell. Fails with HookPathWhitespace for any
// white space, else with HookPathUnsafe for an ASCII character outside
// letters, digits and `/._+,:@=-` (quotes, `$`, `;`, `&`, `|`, `*`, control
// characters, ...).
std::expected<void, io::run::RunError> check_hook_path_text(std::string_view text);

// The one-shot mock hook command: "{program} mock {harness_id}", then
// " --rules {rules}" and " --spy-file {spy}" when given. Nothing is quoted:
// every path must have passed check_hook_path_text, and the id is a
// registry id.
std::string hook_command(std::string_view program, std::string_view harness_id,
                         std::optional<std::string_view> rules, std::optional<std::string_view> spy);

// The compact settings document that registers `command` as a harness's
// pre-tool hook: {"hooks":{"PreToolUse":[{"hooks":[{"type":"command",
// "command":…}]}]}}.
std::string hook_settings_json(std::string_view command);

}  // namespace tavrin_core::mock
