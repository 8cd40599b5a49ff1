#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/events/status.hpp"
#include "domain/usage/millis.hpp"
#include "io/process/captured_line.hpp"

namespace tavrin_core::io::runner {

// The outcome of one harness launch: how it ended, when, and everything it
// wrote.
struct ProcessRun {
    // ok, nonzero, timeout, cancelled or spawn-error; never skipped or planned.
    domain::events::Status status = domain::events::Status::ok;
    std::optional<std::int32_t> exit_code{};  // only when the child exited by itself
    std::optional<int> signal{};              // the signal that ended it, when `exit_code` is 128 + that
    domain::usage::Millis duration_ms = 0;    // from the launch's start to the end of reaping
    std::string started_at{};                 // RFC 3339 UTC with milliseconds
    std::string finished_at{};
    std::string stdout_text{};  // invalid UTF-8 replaced
    std::string stderr_text{};
    std::vector<process::CapturedLine> stdout_lines{};  // in arrival order
    std::optional<std::string> error{};                 // why the launch failed

    bool operator==(const ProcessRun&) const = default;
};

}  // namespace tavrin_core::io::runner
