#pragma once

#include <functional>
#include <string>

#include "report/observation.hpp"

namespace quorvel::engine {

// Receives each step of the conversation on the run's thread; true asks the
// run to stop early.
using RunObserver = std::function<bool(const report::Observation&)>;

namespace observer {
// The observer of a run given none: answers false to everything.
bool noop(const report::Observation& observation);
}  // namespace observer

// The system clock now, as RFC 3339 UTC text with milliseconds (a clock
// before 1970 gives the epoch).
std::string timestamp_now();

}  // namespace quorvel::engine
