/*
 * Gathers the interrupts of a run under a mutex, then joins a copy of them with the checked socket
 * path and the turn's mechanism into one report.
 */
#include "io/run/control_log.hpp"

#include "io/run/control_socket.hpp"

namespace tavrin_core::io::run {

void ControlLog::append(ControlEvent event)
{
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<ControlEvent> ControlLog::snapshot() const
{
    const std::lock_guard lock(mutex_);
    return events_;
}

std::expected<ControlReport, std::string> build_control_report(std::string_view socket, const TurnControl& control,
                                                               const ControlLog& log)
{
    // Checked before the log is read, so a relative path costs no copy.
    auto path = require_absolute(socket);
    if (!path) {
        return std::unexpected(path.error());
    }
    return ControlReport{std::move(*path), control.mechanism_kind(), log.snapshot()};
}

}  // namespace tavrin_core::io::run
