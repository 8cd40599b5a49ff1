#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace platform::process {

// What to start: a program and its arguments (no shell is involved), where,
// and with which environment.
struct Command {
    std::string program;                 // a path, or a name looked up on PATH
    std::vector<std::string> args;       // arguments after the program name
    std::optional<std::filesystem::path> cwd;
    // When set, the child's whole environment; otherwise it inherits ours.
    std::optional<std::map<std::string, std::string>> env;
};

// The end of a finished child: its exit code, or 128 + signal when a signal
// ended it.
struct Exit {
    int code = 0;
    std::optional<int> signal;
    bool timed_out = false;
};

// What a child wrote, with how it ended.
struct Output {
    Exit exit;
    std::string stdout_text;
    std::string stderr_text;
};

// Starts `command` with `input` on its standard input (written from its own
// thread), reads both outputs until they close, and waits for the child.
// With a `timeout`, the child's whole process group is killed when it runs
// out. Fails only when the program cannot be started (with the OS text).
std::expected<Output, OsError> run(const Command& command, std::string_view input = {},
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace platform::process
