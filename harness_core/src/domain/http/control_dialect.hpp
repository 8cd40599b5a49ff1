#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/http/http_request.hpp"
#include "domain/http/server_ids.hpp"
#include "json/value.hpp"

namespace tavrin_core::domain::http {

// The HTTP interface a control server speaks.
enum class HttpDialect : std::uint8_t { opencode, crush };

// The conversation on an opencode server.
struct OpencodeSession {
    std::string session_id;
    bool operator==(const OpencodeSession&) const = default;
};

// The conversation on a crush server: a session inside a workspace, spoken
// to as one client.
struct CrushSession {
    std::string workspace_id;
    std::string session_id;
    std::string client_id;
    bool operator==(const CrushSession&) const = default;
};

// The server-side conversation of a controlled turn. Its ids passed
// check_path_id and its client id check_client_id, so they go into URLs as
// they are.
using ControlSession = std::variant<OpencodeSession, CrushSession>;

// The session id of either dialect.
const std::string& session_id_of(const ControlSession& session);

// What opening a conversation needs, by dialect.
struct OpencodeSetup {
    std::optional<ModelRef> model;
    std::filesystem::path directory;
};
struct CrushSetup {
    bool asks_permission = false;  // the harness asks before it acts
    std::filesystem::path directory;
    std::string client_id;
};
using SessionSetup = std::variant<OpencodeSetup, CrushSetup>;

// The readiness probe: GET /api/app (opencode) or /v1/health (crush).
HttpRequest health_request(HttpDialect dialect);

// The request that opens the conversation: a session on opencode, a
// workspace on crush.
HttpRequest create_session_request(const SessionSetup& setup);

// The crush request that creates a session inside workspace `workspace_id`.
HttpRequest workspace_session_request(std::string_view workspace_id, std::string_view client_id);

// The request that submits `prompt` to the session.
HttpRequest prompt_request(const ControlSession& session, std::string_view prompt);

// The event subscription (opencode's names no session).
HttpRequest events_request(const ControlSession& session);

// A permission request that arrived as an event.
struct PermissionAsked {
    std::string id;
    std::optional<std::string> session_id;
    platform::json::Value payload;  // as it arrived
    bool operator==(const PermissionAsked&) const = default;
};

// The answer to `asked`: allow, or deny when `deny`. Nothing for an opencode
// request that names another session than ours.
std::optional<HttpRequest> permission_answer_request(const ControlSession& session, const PermissionAsked& asked,
                                                     bool deny);

// The crush request that stops the server asking for permissions, when
// `asks_permission` is false; nothing otherwise and for opencode.
std::optional<HttpRequest> skip_permissions_request(const ControlSession& session, bool asks_permission);

// One event payload, read.
struct ServerActivity {  // the server took the prompt or produces a message
    bool operator==(const ServerActivity&) const = default;
};
struct TextEnded {  // a finished piece of the assistant's text
    std::string text;
    bool operator==(const TextEnded&) const = default;
};
struct SessionIdle {  // the session is idle, or the run complete
    bool operator==(const SessionIdle&) const = default;
};
struct OtherEvent {
    bool operator==(const OtherEvent&) const = default;
};
using ServerEvent = std::variant<ServerActivity, TextEnded, SessionIdle, PermissionAsked, OtherEvent>;

// Reads one event payload in `dialect`. Never fails: a payload that is not
// JSON, or that we cannot use, is OtherEvent.
ServerEvent parse_event(HttpDialect dialect, std::string_view payload);

}  // namespace tavrin_core::domain::http
