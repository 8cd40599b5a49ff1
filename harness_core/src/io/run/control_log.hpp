#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io/run/control_report.hpp"
#include "io/run/turn_control.hpp"

namespace tavrin_core::io::run {

// The interrupt requests of a controlled run, in order of arrival; shared
// with the control listener that records them.
class ControlLog {
public:
    void append(ControlEvent event);

    // A copy of the entries, taken under the log's lock.
    std::vector<ControlEvent> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<ControlEvent> events_;
};

// The control section of a run that steered its turn: the socket it
// listened on, the shape the turn handle recorded and every interrupt.
// Fails with "`{}` is not an absolute path" for a relative socket path.
std::expected<ControlReport, std::string> build_control_report(std::string_view socket, const TurnControl& control,
                                                               const ControlLog& log);

}  // namespace tavrin_core::io::run
