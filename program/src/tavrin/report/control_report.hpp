#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

// How the runner controls a harness's live turn.
enum class ControlShape { claude_control_request, codex_app_server, opencode_http, acp_cancel, crush_http };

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

// One interrupt request and its outcome, tagged in JSON by `outcome`.
struct ControlEvent {
    ControlVerb verb = ControlVerb::interrupt;
    std::string at{};  // the instant as YYYY-MM-DDTHH:MM:SSZ
    std::variant<ControlServed, ControlRefused> outcome{};

    // True for a served interrupt that delivered a redirection.
    bool redirected() const;

    bool operator==(const ControlEvent&) const = default;
};

// The turn-control section of a run: the control socket, the harness's
// control mechanism and every interrupt received, in order.
struct ControlReport {
    std::filesystem::path socket{};
    ControlShape mechanism = ControlShape::claude_control_request;
    std::vector<ControlEvent> interrupts{};

    bool operator==(const ControlReport&) const = default;
};

// The five mechanism names ("claude-control-request", …, "crush-http"), or a
// single-member object holding null; refusals as every enumeration's.
std::expected<ControlShape, platform::json::Error> read_control_shape(platform::json::Source& in);

// Reads an event from an object whose `outcome` ("served" or "refused") may
// stand anywhere, or from an array whose first element is the outcome. The
// tag's refusals win: "unknown variant `x`, expected `served` or `refused`",
// "invalid type: …, expected variant identifier", "missing field
// `outcome`"; then the variant's members by the usual rules. `verb` and
// `reason` also accept an empty object as the unit value.
std::expected<ControlEvent, platform::json::Error> read_control_event(platform::json::Source& in);

// Reads the section from an object or the array of its three members.
// `socket` must be an absolute path here ("`x` is not an absolute path");
// otherwise fails as every record.
std::expected<ControlReport, platform::json::Error> read_control_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
