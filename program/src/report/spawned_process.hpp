#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report/enumerations.hpp"

namespace quorvel::report {

// One child process started for the run.
struct SpawnedProcess {
    TelemetryRole role = TelemetryRole::agent;
    std::string op;       // the operation it was started for ("respond", "judge", ...)
    std::string program{};  // as handed to the process start
    std::uint32_t pid = 0;
    std::optional<std::string> group{};  // named by a spawn hook
    std::optional<std::string> judge{};  // the panel judge whose provider started it

    bool operator==(const SpawnedProcess&) const = default;
};

}  // namespace quorvel::report
