#pragma once

#include <functional>
#include <string_view>

namespace quorvel::tavrin {

// Takes one warning line, without its line break.
using Warn = std::function<void(std::string_view line)>;

// Writes `line`, masked, and a line break to standard error in one piece.
void warn_to_stderr(std::string_view line);

}  // namespace quorvel::tavrin
