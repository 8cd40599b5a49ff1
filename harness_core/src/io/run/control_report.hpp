#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "domain/harness/control_shape.hpp"

namespace tavrin_core::io::run {

// What a control request asked for; interrupting is the only request.
enum class ControlVerb { interrupt };

// Why an interrupt was not carried out.
enum class ControlRefusal { unsupported, no_active_turn, not_running };

// An interrupt that was carried out; `redirected` when a new message for the
// agent went with it.
struct ControlServed {
    bool redirected = false;
    bool operator==(const ControlServed&) const = default;
};

// An interrupt that was not carried out.
struct ControlRefused {
    ControlRefusal reason = ControlRefusal::unsupported;
    bool operator==(const ControlRefused&) const = default;
};

// One interrupt request of a controlled run and its outcome.
struct ControlEvent {
    ControlVerb verb = ControlVerb::interrupt;
    std::string at{};  // the moment it arrived, as YYYY-MM-DDTHH:MM:SSZ
    std::variant<ControlServed, ControlRefused> outcome{};

    // True for a served interrupt that delivered a redirection.
    bool redirected() const;

    bool operator==(const ControlEvent&) const = default;
};

// The turn-control section of a run: the control socket, the harness's
// control mechanism and every interrupt received, in order of arrival.
struct ControlReport {
    std::filesystem::path socket{};  // always absolute
    domain::harness::ControlShape mechanism = domain::harness::ControlShape::claude_control_request;
    std::vector<ControlEvent> interrupts{};

    bool operator==(const ControlReport&) const = default;
};

}  // namespace tavrin_core::io::run
