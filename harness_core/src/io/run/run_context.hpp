#pragma once

#include <optional>
#include <string>

#include "io/run/cancel_token.hpp"
#include "io/run/event_sink.hpp"

namespace tavrin_core::io::run {

// The version the run report names when the caller gives none.
inline constexpr std::string_view core_version = "0.24.0";

// What a caller hands a run besides the request. The program's own callers
// give no version, a fresh token, a sink only when they stream events, and
// leave interrupt handling to themselves.
struct RunContext {
    std::optional<std::string> version{};  // reported as the run's version
    CancelToken cancel{};
    EventSink* sink = nullptr;  // borrowed; must outlive the run
    // Install the console interrupt handler before the first harness starts
    // (never in a dry run).
    bool handle_interrupts = false;
    // Whose request the run serves, as the warning about a process a harness
    // left that could not be ended names it; empty names the harness.
    std::string requester{};
};

}  // namespace tavrin_core::io::run
