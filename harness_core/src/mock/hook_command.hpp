#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::mock {

// The one-shot mock hook command: "{program} mock {harness_id}", then
// " --rules {rules}" and " --spy-file {spy}" when given. Nothing is quoted:
// every path must be free of white space and of characters a shell
// would interpret, and the id is a registry id.
std::string hook_command(std::string_view program, std::string_view harness_id,
                         std::optional<std::string_view> rules, std::optional<std::string_view> spy);

// The compact settings document that registers `command` as a harness's
// pre-tool hook: {"hooks":{"PreToolUse":[{"hooks":[{"type":"command",
// "command":…}]}]}}.
std::string hook_settings_json(std::string_view command);

}  // namespace tavrin_core::mock
