/*
 * Supplies the observer that never stops a run, and the current time as text, cut to whole
 * milliseconds, with negative clock values raised to zero before formatting.
 */
#include "engine/observer.hpp"

#include <chrono>

#include "time/rfc3339.hpp"

namespace quorvel::engine {

bool observer::noop(const report::Observation&)
{
    return false;
}

std::string timestamp_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return platform::time::format_rfc3339_millis(millis < 0 ? 0 : static_cast<platform::time::EpochMillis>(millis));
}

}  // namespace quorvel::engine
