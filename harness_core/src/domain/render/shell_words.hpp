#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin_core::domain::render {

// The first word of `text` read as a POSIX shell reads one (backslashes,
// single and double quotes), and the rest of `text` from the white space
// that ended it; nullopt for a blank text or quoting that is never closed.
std::optional<std::pair<std::string, std::string_view>> first_shell_word(std::string_view text);

// True when `word` names a shell (sh, bash, zsh, pwsh, …), whatever its
// folder, letter case or ".exe" ending.
bool is_shell_program(std::string_view word);

// True for the flags that hand a shell its script: -c, -lc, -cl, -command.
bool is_command_flag(std::string_view word);

// The command a shell only wraps: the script of `shell [login flags] -c
// script` with nothing after it; `command` itself otherwise.
std::string unwrapped_command(std::string_view command);

}  // namespace tavrin_core::domain::render
