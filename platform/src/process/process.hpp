#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "process/child.hpp"
#include "process/command.hpp"

namespace platform::process {

// What a child wrote, with how it ended.
struct Output {
    Exit exit;
    std::string stdout_text;
    std::string stderr_text;
    // Why the input could not be written whole (the child stopped reading
    // it and was killed), when that happened.
    std::optional<OsError> stdin_error;
};

// Starts `command` with `input` on its standard input (written from its own
// thread), reads both outputs until they close, and waits for the child.
// With a `timeout`, the child's job (its process group and whatever it left
// behind) is ended when it runs out (`exit.timed_out`); once the child has
// ended, so is the rest of its job. Fails when the program
// cannot be started or waited on (with the OS text), or when an output went
// past `output_limit` or could not be kept (Child::output_error).
std::expected<Output, OsError> run(const Command& command, std::string_view input = {},
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The second half of `run` for a child started by the caller: waits for it
// (killing its group when `timeout` runs out), collects both outputs and
// the fate of its input. Write or close its standard input first. Fails as
// `run` does.
std::expected<Output, OsError> finish(Child& child,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How `exit` is shown in messages: "exit code: N" (N is 128 + the signal
// when a signal ended the child).
std::string exit_status_text(const Exit& exit);

}  // namespace platform::process
