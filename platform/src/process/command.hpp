#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// Where a child's standard input comes from.
enum class StdinMode {
    piped,    // a pipe the parent writes (see Child::write_stdin)
    null,     // the null device: the child reads end of input at once
    inherit,  // the parent's own standard input
};

// What to start: a program and its arguments (no shell is involved), where,
// and with which environment.
struct Command {
    // A path (with a slash, relative to the child's working directory), or a
    // bare name looked up on PATH like execvp does: the PATH of the child's
    // environment when it has one, else ours.
    std::string program{};
    std::vector<std::string> args{};  // arguments after the program name
    std::optional<std::filesystem::path> cwd{};
    // When set, the child's whole environment; otherwise it inherits ours.
    std::optional<std::map<std::string, std::string>> env{};
    // Changes on top of that environment: these are set, in order (a later
    // entry of the same name wins), then these names are removed.
    std::vector<std::pair<std::string, std::string>> env_set{};
    std::vector<std::string> env_remove{};
    StdinMode stdin_mode = StdinMode::piped;
    // Whose request the program serves, as the warning about a process it
    // left that could not be ended names it ("the worker's request");
    // empty names the program (let_go.hpp).
    std::string requester{};
};

// The end of a finished child: its exit code, or 128 + signal when a signal
// ended it.
struct Exit {
    int code = 0;
    std::optional<int> signal{};
    bool timed_out = false;
};

}  // namespace platform::process
