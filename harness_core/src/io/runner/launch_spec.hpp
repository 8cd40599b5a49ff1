#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/config/knob.hpp"
#include "io/process/spawn_observer.hpp"
#include "io/run/cancel_token.hpp"

namespace tavrin_core::io::runner {

// One harness invocation as the run prepared it.
struct LaunchSpec {
    std::vector<std::string> argv;  // never empty: the program as planned, then its arguments
    std::vector<std::pair<std::string, std::string>> env{};  // set in order
    std::vector<std::string> env_remove{};                   // removed after all settings
    std::optional<std::filesystem::path> cwd{};
    std::optional<std::string> stdin_bytes{};  // the prompt, when it goes on standard input
    std::chrono::nanoseconds timeout{0};        // zero: no time-out
    domain::config::Knob timeout_knob = domain::config::Knob::flag;  // what its message says to raise
};

// What every launch of a run shares: the run's cancellation, the observer
// of its children, and whose request they serve (RunContext::requester).
struct LaunchContext {
    run::CancelToken cancel{};
    process::SpawnObserver* spawn_observer = nullptr;  // borrowed
    std::string requester{};
};

}  // namespace tavrin_core::io::runner
