#pragma once

#include <string>
#include <string_view>

#include "process/let_go.hpp"

namespace quorvel::spawn {

// Whose request a provider operation `op` is, as a warning names it: "the
// worker's request" for "respond", "a judge's request" for "judge", and
// "the `op` request" for one without a party of its own.
std::string requester(std::string_view op);

// The warning for a process a keeper let go of: "quorvel: warning — could
// not end `sleep` (pid 4711, uid 0), left by the worker's request:
// Operation not permitted (os error 1); it keeps running", without a line
// break. The process's name and the requester are sanitized, down to the
// controls that reorder text or break its line.
std::string let_go_warning(const platform::process::LetGo& let_go);

// The warning that follows the last let_go_warning of a keeper that let go
// of more processes than it told of: "quorvel: warning — could not end 36
// more processes, left by the worker's request; they keep running" ("1 more
// process, … ; it keeps running" for one).
std::string let_go_untold_warning(const platform::process::LetGoUntold& untold);

// Write let_go_warning and let_go_untold_warning, each as one line on
// standard error; the handlers the program installs
// (platform::process::set_let_go_handler).
void warn_let_go(const platform::process::LetGo& let_go);
void warn_let_go_untold(const platform::process::LetGoUntold& untold);

}  // namespace quorvel::spawn
