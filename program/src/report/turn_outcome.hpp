#pragma once

#include <optional>
#include <string>
#include <variant>

namespace quorvel::report {

// The worker's last turn ran.
struct TurnTaken {
    bool operator==(const TurnTaken&) const = default;
};

// The worker's last turn failed; the failure goes to the supervisor instead
// of ending the run.
struct TurnLost {
    std::string cause{};
    std::optional<std::string> harness{};
    bool operator==(const TurnLost&) const = default;
};

using TurnOutcome = std::variant<TurnTaken, TurnLost>;

}  // namespace quorvel::report
