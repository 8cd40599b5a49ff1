#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin_core::domain::harness {

// How the runner controls a harness's live turn: claude-code's control
// requests on its standard input, codex's app server, opencode's and crush's
// HTTP servers, the ACP dialogue of goose and copilot. The other harnesses
// have none (an absent value where a harness's shape is held).
enum class ControlShape : std::uint8_t { claude_control_request, codex_app_server, opencode_http, acp_cancel, crush_http };

// The written name of `shape`: "claude-control-request", "codex-app-server",
// "opencode-http", "acp-cancel" or "crush-http".
constexpr std::string_view control_shape_name(ControlShape shape)
{
    constexpr std::array<std::string_view, 5> names{"claude-control-request", "codex-app-server", "opencode-http",
                                                    "acp-cancel", "crush-http"};
    return names[static_cast<std::size_t>(shape)];
}

// True for the mechanisms that can continue an earlier session: the others
// drive a turn over their own protocol and have no resume request.
constexpr bool resumes_under_control(ControlShape shape)
{
    return shape == ControlShape::claude_control_request || shape == ControlShape::codex_app_server;
}

// The kind of address a harness's own control server listens on.
enum class ServerTransport : std::uint8_t { stdio, unix_socket, tcp };

}  // namespace tavrin_core::domain::harness
