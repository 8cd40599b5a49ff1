/*
 * Builds the HTTP requests that drive a conversation on an opencode or crush server, and reads
 * both servers' event payloads into one set of events. Nothing is sent here. On opencode one
 * request opens the session; on crush create_session_request opens a workspace and
 * workspace_session_request then makes the session inside it. The resulting ControlSession selects
 * the dialect of the later requests. A PermissionAsked from parse_event goes back into
 * permission_answer_request, which needs its id for opencode and its payload for crush.
 */
#include "domain/http/control_dialect.hpp"

#include <fmt/format.h>

#include "domain/events/json_members.hpp"
#include "json/parse.hpp"

namespace tavrin_core::domain::http {
namespace {

using platform::json::Value;

// A crush path under a workspace; the ids need no escaping.
std::string workspace_path(std::string_view workspace_id, std::string_view suffix, std::string_view client_id)
{
    return fmt::format("/v1/workspaces/{}{}?client_id={}", workspace_id, suffix, client_id);
}

std::string workspace_path(const CrushSession& session, std::string_view suffix)
{
    return workspace_path(session.workspace_id, suffix, session.client_id);
}

std::string directory_text(const std::filesystem::path& directory)
{
    return directory.string();
}

using events::member_or_null;
using events::string_text;

bool has_member(const Value& object, std::string_view name)
{
    return object.is_object() && object.find(name) != object.end();
}

// A value that is not a string and a string that check_path_id refuses both give nothing, so
// callers need not tell them apart.
std::optional<std::string> usable_id(const Value& value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    auto checked = check_path_id(value.get_ref<const std::string&>());
    if (!checked) {
        return std::nullopt;
    }
    return *checked;
}

ServerEvent opencode_permission(const Value& data)
{
    std::optional<std::string> id;
    // The "requestID" member is consulted only when "id" is absent. An "id" that is present but
    // unusable does not fall back to it.
    if (has_member(data, "id")) {
        id = string_text(data, "id");
    } else {
        id = string_text(data, "requestID");
    }
    std::optional<std::string> session_id;
    if (has_member(data, "sessionID")) {
        // A session id we cannot use makes the whole request unusable: it
        // may belong to another session, and answering it would be a guess.
        session_id = usable_id(member_or_null(data, "sessionID"));
        if (!session_id) {
            return OtherEvent{};
        }
    }
    // The id becomes part of the reply URL, where it is not escaped, so it must pass the path
    // check here.
    if (!id || !check_path_id(*id)) {
        return OtherEvent{};
    }
    return PermissionAsked{*id, session_id, data};
}

ServerEvent opencode_event(std::string_view type, const Value& message)
{
    const Value& data = member_or_null(message, "data");
    // Takes the bare word and any type below it, such as "permission.asked", but not
    // "permissions". The prefix is itself 11 characters long.
    if (type == "permission" || (type.size() >= 11 && type.starts_with("permission."))) {
        return opencode_permission(data);
    }
    if (type == "session.idle") {
        return SessionIdle{};
    }
    if (type == "session.next.text.ended") {
        if (auto text = string_text(data, "text")) {
            return TextEnded{std::move(*text)};
        }
        return OtherEvent{};
    }
    if (type == "session.next.prompt.admitted") {
        return ServerActivity{};
    }
    return OtherEvent{};
}

ServerEvent crush_event(std::string_view type, const Value& message)
{
    // The event's own data lies two levels down, in the "payload" member of the message's
    // "payload".
    const Value& data = member_or_null(member_or_null(message, "payload"), "payload");
    if (type == "message") {
        return ServerActivity{};
    }
    if (type == "run_complete") {
        return SessionIdle{};
    }
    if (type == "permission_request") {
        auto id = usable_id(member_or_null(data, "id"));
        if (!id) {
            return OtherEvent{};
        }
        // Unlike on opencode, a session id that cannot be used does not discard the request: it is
        // left empty. The crush answer carries the payload and does not look at that id.
        return PermissionAsked{std::move(*id), usable_id(member_or_null(data, "session_id")), data};
    }
    return OtherEvent{};
}

}  // namespace

const std::string& session_id_of(const ControlSession& session)
{
    // The lambda's explicit reference return type matters: without it the string would be copied
    // and the function would return a reference to a temporary. The result lives as long as the
    // session passed in.
    return std::visit([](const auto& s) -> const std::string& { return s.session_id; }, session);
}

HttpRequest health_request(HttpDialect dialect)
{
    return HttpRequest::build(HttpMethod::get, dialect == HttpDialect::opencode ? "/api/app" : "/v1/health");
}

HttpRequest create_session_request(const SessionSetup& setup)
{
    if (const auto* opencode = std::get_if<OpencodeSetup>(&setup)) {
        Value body = Value::object();
        body["location"] = Value::object({{"directory", directory_text(opencode->directory)}});
        // Without a chosen model the member is left out of the body altogether.
        if (opencode->model) {
            body["model"] = Value::object({{"providerID", opencode->model->provider}, {"id", opencode->model->id}});
        }
        return HttpRequest::build(HttpMethod::post, "/api/session", std::move(body));
    }
    const auto& crush = std::get<CrushSetup>(setup);
    Value body = Value::object();
    body["client_id"] = crush.client_id;
    body["path"] = directory_text(crush.directory);
    // The flag is the inverse of the setup's: a harness that asks before it acts gives false here.
    body["yolo"] = !crush.asks_permission;
    return HttpRequest::build(HttpMethod::post, "/v1/workspaces", std::move(body));
}

// Needs the workspace id from the answer to the crush form of create_session_request, so it can
// only come second.
HttpRequest workspace_session_request(std::string_view workspace_id, std::string_view client_id)
{
    Value body = Value::object();
    body["title"] = "tavrin";
    return HttpRequest::build(HttpMethod::post, workspace_path(workspace_id, "/sessions", client_id), std::move(body));
}

HttpRequest prompt_request(const ControlSession& session, std::string_view prompt)
{
    Value body = Value::object();
    // The dialects place the session id differently: opencode has it in the URL and the prompt
    // text in a nested object, while crush has both in the body and the workspace in the URL.
    if (const auto* opencode = std::get_if<OpencodeSession>(&session)) {
        body["prompt"] = Value::object({{"text", std::string(prompt)}});
        return HttpRequest::build(HttpMethod::post, fmt::format("/api/session/{}/prompt", opencode->session_id),
                                  std::move(body));
    }
    const auto& crush = std::get<CrushSession>(session);
    body["prompt"] = std::string(prompt);
    body["session_id"] = crush.session_id;
    return HttpRequest::build(HttpMethod::post, workspace_path(crush, "/agent"), std::move(body));
}

HttpRequest events_request(const ControlSession& session)
{
    if (std::holds_alternative<OpencodeSession>(session)) {
        return HttpRequest::build(HttpMethod::get, "/api/event");
    }
    // The crush subscription is bound to the workspace and client in its URL; the session id is
    // not part of it.
    return HttpRequest::build(HttpMethod::get, workspace_path(std::get<CrushSession>(session), "/events"));
}

std::optional<HttpRequest> permission_answer_request(const ControlSession& session, const PermissionAsked& asked,
                                                     bool deny)
{
    Value body = Value::object();
    if (const auto* opencode = std::get_if<OpencodeSession>(&session)) {
        // A request that names no session is answered as if it were ours; only a different id is
        // turned away.
        if (asked.session_id && *asked.session_id != opencode->session_id) {
            return std::nullopt;
        }
        body["reply"] = deny ? "reject" : "once";
        return HttpRequest::build(
            HttpMethod::post, fmt::format("/api/session/{}/permission/{}/reply", opencode->session_id, asked.id),
            std::move(body));
    }
    body["action"] = deny ? "deny" : "allow";
    // The crush URL names no request, so the payload is sent back as it arrived to say which one
    // is answered.
    body["permission"] = asked.payload;
    return HttpRequest::build(HttpMethod::post, workspace_path(std::get<CrushSession>(session), "/permissions/grant"),
                              std::move(body));
}

std::optional<HttpRequest> skip_permissions_request(const ControlSession& session, bool asks_permission)
{
    const auto* crush = std::get_if<CrushSession>(&session);
    // Takes the same asks_permission choice that sets "yolo" when the workspace is created, so
    // callers should pass the same value to both.
    if (crush == nullptr || asks_permission) {
        return std::nullopt;
    }
    Value body = Value::object();
    body["skip"] = true;
    return HttpRequest::build(HttpMethod::post, workspace_path(*crush, "/permissions/skip"), std::move(body));
}

ServerEvent parse_event(HttpDialect dialect, std::string_view payload)
{
    auto message = platform::json::parse(payload);
    if (!message) {
        return OtherEvent{};
    }
    const std::string type = string_text(*message, "type").value_or("");
    // Type names are compared within one dialect only, so "run_complete" read as opencode is
    // OtherEvent.
    return dialect == HttpDialect::opencode ? opencode_event(type, *message) : crush_event(type, *message);
}

}  // namespace tavrin_core::domain::http
