#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/usage/millis.hpp"
#include "io/run/turn_control.hpp"

namespace tavrin_core::io::run {

// How a control-server turn ended.
struct CaptureCompleted {
    bool operator==(const CaptureCompleted&) const = default;
};
struct CaptureTimedOut {
    std::optional<std::string> message;
    bool operator==(const CaptureTimedOut&) const = default;
};
struct CaptureNotStarted {
    std::string message;
    bool operator==(const CaptureNotStarted&) const = default;
};
struct CaptureFailed {
    std::string message;
    bool operator==(const CaptureFailed&) const = default;
};
using CaptureOutcome = std::variant<CaptureCompleted, CaptureTimedOut, CaptureNotStarted, CaptureFailed>;

// What a control-server turn produced: how it ended, how long it took, the
// server's events (one payload a line) standing in for the harness's
// output, its start and end instants and the assistant's text.
struct TurnCapture {
    CaptureOutcome outcome;
    domain::usage::Millis duration_ms = 0;
    std::string stdout_text{};
    std::string started_at{};  // RFC 3339 UTC with milliseconds
    std::string finished_at{};
    std::optional<std::string> text{};

    bool operator==(const TurnCapture&) const = default;
};

// How long one read of the event stream waits, so the turn's flags and
// deadline are looked at this often even on a quiet stream.
inline constexpr std::chrono::seconds event_read_timeout{2};

// Runs a control-server turn on `session`: subscribes to the server's
// events, submits `prompt` from a thread of its own, answers the session's
// permission requests (denying all when `deny`), collects the assistant's
// text, delivers a ready redirection from `probe` as a further prompt, and
// reads until the session is idle after activity, the latest prompt fails,
// the stream ends, or `timeout` (zero: none) passes. Never fails: how the
// turn ended is in the capture.
TurnCapture follow_control_events(const ServerSession& session, std::string_view prompt, bool deny,
                                  std::chrono::nanoseconds timeout, const RedirectionProbe& probe);

}  // namespace tavrin_core::io::run
