#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/control/control_names.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/http/control_dialect.hpp"
#include "domain/http/dial_address.hpp"
#include "io/io_error.hpp"
#include "io/run/control_context.hpp"
#include "io/run/control_events.hpp"
#include "io/run/run_result.hpp"
#include "io/run/turn_control.hpp"
#include "io/runner/process_run.hpp"

namespace tavrin_core::io::run {

// The longest wait for a control server to answer, and the wait when the
// candidate has no time-out.
inline constexpr std::chrono::seconds readiness_cap{90};
inline constexpr std::chrono::milliseconds readiness_poll{200};
inline constexpr std::chrono::seconds probe_timeout{5};
inline constexpr std::chrono::seconds session_timeout{60};
// How long a pooled server outlives its last turn.
inline constexpr std::uint64_t server_idle_grace = 60;

// What a control-server turn reads of its candidate.
struct ControlServerCandidate {
    const domain::harness::HarnessDescriptor* descriptor = nullptr;
    std::string program;  // the harness program as the launch plan names it
    std::optional<std::string> model{};
    std::chrono::nanoseconds timeout{0};  // zero: none
    domain::config::OutputFormat output_format = domain::config::OutputFormat::text;
    std::optional<std::string> prompt{};  // recorded in the result
};

// Runs the whole turn of an opencode or crush candidate through its pooled
// control server: plans and leases the server, waits until it answers,
// opens a session with the run's permission posture, follows the turn and
// builds the result. Never fails: a turn that could not start is a
// `spawn-error` result with the reason.
RunResult run_control_server_turn(domain::http::HttpDialect dialect, TurnControl& control,
                                  const ControlServerCandidate& candidate, std::string_view prompt,
                                  const ControlContext& context, domain::config::PermissionMode mode);

// Whether the leased server still runs (and is the one leased).
using ServerAliveProbe = std::function<bool()>;

struct ServerAnswered {
    bool operator==(const ServerAnswered&) const = default;
};
struct ServerGone {
    std::string message;
    bool operator==(const ServerGone&) const = default;
};
struct ServerNoAnswer {
    std::string message;
    bool operator==(const ServerNoAnswer&) const = default;
};
using Readiness = std::variant<ServerAnswered, ServerGone, ServerNoAnswer>;

// Probes the server at `address` every 200 ms until it answers (any status
// counts), its process is gone, or `wait` has passed.
Readiness wait_control_ready(domain::http::HttpDialect dialect, const domain::http::DialAddress& address,
                             std::chrono::nanoseconds wait, const ServerAliveProbe& alive);

// Opens the conversation of a turn: a session (opencode), or a workspace and
// a session in it with the permission posture set (crush). Fails with the
// exchange's error, a refused step, or an answer without a usable id.
std::expected<ServerSession, IoError> open_control_session(domain::http::HttpDialect dialect,
                                                           const domain::http::DialAddress& address,
                                                           const std::filesystem::path& working_dir, bool deny,
                                                           std::string_view client_id,
                                                           std::optional<domain::http::ModelRef> model);

// One exchange that must succeed: a status outside 200-299 fails with
// "could not {step} ({method} {path} answered {status}): {body}".
std::expected<domain::http::HttpResponse, IoError> control_call(const domain::http::ServerEndpoint& endpoint,
                                                               const domain::http::HttpRequest& request,
                                                               std::string_view step);

// The client id of `harness_id` in this process: stable within a process,
// different between processes.
std::string control_client_id(std::string_view harness_id);

// The id above for an explicit process id.
std::string control_client_id_for(std::string_view harness_id, std::uint32_t pid);

// Each named variable with its current value (none when unset or not
// UTF-8), in the order given.
std::vector<domain::control::EnvEntry> server_env_values(domain::harness::TextList names);

// The capture of a turn that never started.
TurnCapture failed_turn_capture(std::string message);

// The launch record a capture stands for.
runner::ProcessRun capture_process_run(const TurnCapture& capture);

// The readiness wait for a candidate time-out: the cap for none, else the
// smaller of the two.
std::chrono::nanoseconds readiness_wait(std::chrono::nanoseconds timeout);

}  // namespace tavrin_core::io::run
