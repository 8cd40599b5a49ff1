/*
 * Runs one turn of a JSON-RPC conversation as a state machine whose memory is the `DialogueState`
 * passed to each call. `initialize` comes first and makes the opening request; after that each
 * output line goes through `handle_message`, which answers the harness's requests, collects text
 * from notifications and matches responses to the ids sent earlier. The phase moves from
 * initializing through opening to in_turn, and `next_turn_or_finish` either starts a queued prompt
 * or finishes. `is_codex` picks the dialect wherever the two differ, and `transcript` reads the
 * text gathered in `agent_text`.
 */
#include "domain/dialogue/dialogue_state.hpp"

#include <array>

#include "domain/events/json_members.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/text_source.hpp"
#include "json/value_source.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::dialogue {
namespace {

namespace json = platform::json;
using harness::ControlShape;
using json::Value;

// Codex requests with exactly these names get a decision from `answer_to`; its other requests get
// an empty object.
constexpr std::array<std::string_view, 5> codex_approval_methods{
    "applyPatchApproval", "execCommandApproval", "item/fileChange/requestApproval",
    "item/permissions/requestApproval", "item/commandExecution/requestApproval"};

bool is_codex(const DialogueState& state)
{
    return state.dialect == ControlShape::codex_app_server;
}

using events::member_or_null;
using events::string_text;

std::string line_of(const Value& message)
{
    return json::dump(message) + "\n";
}

// The id is sent back just as it was received, number or string, since the harness matches the
// answer by it.
std::string response(const Value& id, Value result)
{
    Value message = Value::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return line_of(message);
}

// Both dialects take this one-element array: codex as `input`, ACP as `prompt`.
Value text_input(std::string_view text)
{
    return Value::array({Value::object({{"type", "text"}, {"text", std::string(text)}})});
}

// The automatic mode may write below the working directory but has no network. Modes without a
// case of their own, including one added later, fall back to read-only.
Value sandbox_policy(const DialogueState& state)
{
    using config::PermissionMode;
    switch (state.permission_mode) {
    case PermissionMode::auto_:
        return Value::object({{"type", "workspaceWrite"},
                              {"writableRoots", Value::array({state.working_dir})},
                              {"networkAccess", false}});
    case PermissionMode::bypass:
        return Value::object({{"type", "dangerFullAccess"}});
    default:
        return Value::object({{"type", "readOnly"}});
    }
}

// The turn request for `text` on the harness's session.
std::string turn_request(DialogueState& state, std::string_view text)
{
    // The session is dereferenced unchecked, so a caller must have made sure that
    // `harness_session` is set, as `on_opened` and `next_turn_or_finish` do. Ids come from one
    // counter: with `next_id` starting at 1, `initialize` takes 1, the opening request 2, the
    // first turn 3 and a follow-up 4.
    state.phase = DialoguePhase::in_turn;
    state.awaited_turn_id = state.next_id++;
    return request(*state.awaited_turn_id, is_codex(state) ? "turn/start" : "session/prompt",
                   turn_params(state, *state.harness_session, text));
}

// The `options` of the permission request on `line` as written: a repeated
// member is kept, so that reading the options can refuse it.
Value written_options(std::string_view line)
{
    json::TextSource in(line);
    auto whole = in.read_buffered();
    if (!whole) {
        // A null value is no array, so `choose_permission_option` picks nothing and the request is
        // answered as cancelled.
        return Value();
    }
    return member_or_null(member_or_null(*whole, "params"), "options");
}

// The answer to a request the harness made of us on `line`.
Value answer_to(const DialogueState& state, std::string_view method, std::string_view line)
{
    if (is_codex(state)) {
        for (const auto approval : codex_approval_methods) {
            if (method == approval) {
                return Value::object({{"decision", state.refuse_permissions ? "denied" : "approved"}});
            }
        }
        return Value::object();
    }
    if (method == "session/request_permission") {
        std::optional<std::string> chosen;
        // When permissions are refused the options are not even read. When they are granted but no
        // allowing option can be found, the outcome is "cancelled" as well.
        if (!state.refuse_permissions) {
            chosen = choose_permission_option(written_options(line));
        }
        // A refusal is still an answer, so a headless turn never waits on a
        // question nobody will see.
        Value outcome = chosen ? Value::object({{"outcome", "selected"}, {"optionId", *chosen}})
                               : Value::object({{"outcome", "cancelled"}});
        return Value::object({{"outcome", std::move(outcome)}});
    }
    return Value::object();
}

// Codex reports both its text and the end of its turn this way. For ACP a notification only adds
// text, and the turn ends with the response to "session/prompt", handled in `on_response`.
DialogueOutcome on_notification(DialogueState& state, std::string_view method, const Value& params)
{
    if (is_codex(state)) {
        if (method == "item/agentMessage/delta") {
            if (const auto delta = string_text(params, "delta")) {
                const auto item = string_text(params, "itemId");
                append_agent_delta(state, item ? std::optional<std::string_view>(*item) : std::nullopt, *delta);
            }
            return NoFrames{};
        }
        if (method == "turn/completed") {
            return next_turn_or_finish(state);
        }
        return NoFrames{};
    }
    if (method == "session/update") {
        const Value& update = member_or_null(params, "update");
        const Value& kind = member_or_null(update, "sessionUpdate");
        // Updates of other kinds are passed over. Chunks are joined without a separator, as no
        // item id is read here that could mark a new message.
        if (kind.is_string() && kind.get_ref<const std::string&>() == "agent_message_chunk") {
            if (const auto text = string_text(member_or_null(update, "content"), "text")) {
                state.agent_text += *text;
            }
        }
    }
    return NoFrames{};
}

// The answer to `initialize`: the thread or session is opened.
DialogueOutcome on_initialized(DialogueState& state)
{
    // The phase and the id are stored together, because `on_response` accepts the opening answer
    // only when both fit.
    state.phase = DialoguePhase::opening;
    state.open_id = state.next_id++;
    if (!is_codex(state)) {
        Value params = Value::object({{"cwd", state.working_dir}, {"mcpServers", Value::array()}});
        return WriteFrames{{request(state.open_id, "session/new", params)}};
    }
    // Codex gets two lines in this order: the "initialized" notification that completes the
    // handshake, then the request that opens the thread. Resuming and starting use the same
    // `open_id`, so `on_opened` handles either answer.
    std::vector<std::string> frames{notification("initialized", Value::object())};
    Value params = thread_params(state);
    if (state.resume_thread_id) {
        params["threadId"] = *state.resume_thread_id;
        frames.push_back(request(state.open_id, state.resume_method, params));
    } else {
        frames.push_back(request(state.open_id, "thread/start", params));
    }
    return WriteFrames{std::move(frames)};
}

// The answer that opened the thread or session: the turn starts, unless the
// harness named no session or announced another model than requested.
DialogueOutcome on_opened(DialogueState& state, const Value& result)
{
    state.harness_session =
        is_codex(state) ? string_text(member_or_null(result, "thread"), "id") : string_text(result, "sessionId");
    if (is_codex(state)) {
        state.reported_model = string_text(result, "model");
    }
    // Without a session even a queued prompt cannot run, so this call ends the dialogue.
    if (!state.harness_session) {
        return next_turn_or_finish(state);
    }
    // The comparison comes before the turn request, so the prompt is not sent to a model nobody
    // asked for. It needs both names: with no requested model, or none reported, the turn goes
    // ahead.
    if (state.requested_model && state.reported_model && *state.requested_model != *state.reported_model) {
        state.model_mismatch = ModelMismatch{*state.requested_model, *state.reported_model};
        state.phase = DialoguePhase::finished;
        return TurnOver{};
    }
    return WriteFrames{{turn_request(state, state.turn_prompt)}};
}

DialogueOutcome on_response(DialogueState& state, const Value& message)
{
    const Value& id = member_or_null(message, "id");
    // The ids we send are unsigned numbers, so an answer with a string, negative or missing id
    // cannot be ours.
    if (!id.is_number_unsigned()) {
        return NoFrames{};
    }
    const std::uint64_t n = id.get<std::uint64_t>();
    // An answer counts only if its id and the current phase both fit. A repeated answer to
    // `initialize`, say id 1 while id 2 is awaited in the opening phase, therefore changes
    // nothing.
    const bool answers_initialize = state.phase == DialoguePhase::initializing && n == state.initialize_id;
    const bool answers_open = state.phase == DialoguePhase::opening && n == state.open_id;
    const bool answers_turn = state.phase == DialoguePhase::in_turn && state.awaited_turn_id == n;
    // An error on an awaited request ends the turn in either dialect. This matters for codex,
    // whose successful turn answer is passed over below: after a failed turn request there may be
    // no "turn/completed" to wait for.
    if ((answers_initialize || answers_open || answers_turn) && message.contains("error")) {
        return next_turn_or_finish(state);
    }
    const Value& result = member_or_null(message, "result");
    if (answers_initialize) {
        return on_initialized(state);
    }
    if (answers_open) {
        return on_opened(state, result);
    }
    // `awaited_turn_id` is set together with the in_turn phase, so the id alone decides here.
    if (state.awaited_turn_id == n) {
        // A codex turn ends with its "turn/completed" notification instead.
        return is_codex(state) ? DialogueOutcome{NoFrames{}} : next_turn_or_finish(state);
    }
    return NoFrames{};
}

// One ACP permission option.
enum class OptionKind { allow_once, allow_always, reject_once, reject_always, unrecognised };

// The default kind is one that `choose_permission_option` does not look for, so an option without
// a "kind" stays readable but is not chosen.
struct PermissionOption {
    std::string option_id;
    OptionKind kind = OptionKind::unrecognised;
};

// An unknown text is a value of its own, not an error, so one unfamiliar kind does not cost the
// harness's whole list of options. A kind that is not a string does fail.
std::expected<OptionKind, json::Error> read_option_kind(json::Source& in)
{
    auto text = json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    constexpr std::array<std::pair<std::string_view, OptionKind>, 4> kinds{{
        {"allow_once", OptionKind::allow_once},
        {"allow_always", OptionKind::allow_always},
        {"reject_once", OptionKind::reject_once},
        {"reject_always", OptionKind::reject_always},
    }};
    for (const auto& [name, kind] : kinds) {
        if (*text == name) {
            return kind;
        }
    }
    return OptionKind::unrecognised;
}

std::expected<PermissionOption, json::Error> read_permission_option(json::Source& in)
{
    using P = PermissionOption;
    static const json::Record<P> record("PermissionOption",
                                        {
                                            json::member<&P::option_id, json::read_string>("optionId",
                                                                                            json::Presence::required),
                                            json::member<&P::kind, read_option_kind>("kind", json::Presence::defaulted),
                                        });
    return record.read(in);
}

}  // namespace

std::string request(std::uint64_t id, std::string_view method, const Value& params)
{
    Value message = Value::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = params;
    return line_of(message);
}

// Without an "id" the message expects no answer under JSON-RPC, so no number is drawn from
// `next_id`.
std::string notification(std::string_view method, const Value& params)
{
    Value message = Value::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = params;
    return line_of(message);
}

// Call this before the first `handle_message`: it stores the id by which the first answer is
// recognised. With `initialize_id` still 0, an answer to request 1 would match nothing and the
// dialogue would stay in its first phase.
std::vector<std::string> initialize(DialogueState& state)
{
    state.initialize_id = state.next_id++;
    Value params;
    if (is_codex(state)) {
        params = Value::object(
            {{"clientInfo",
              Value::object({{"name", "tavrin"}, {"title", "tavrin"}, {"version", std::string(client_version)}})}});
    } else {
        params = Value::object();
        params["protocolVersion"] = 1;
        // Declining both file capabilities tells an ACP harness not to send file requests, for
        // which `answer_to` has no contents to offer.
        params["clientCapabilities"] =
            Value::object({{"fs", Value::object({{"readTextFile", false}, {"writeTextFile", false}})}});
    }
    return {request(state.initialize_id, "initialize", params)};
}

DialogueOutcome handle_message(DialogueState& state, std::string_view line)
{
    const std::string_view trimmed = platform::text::trim_white_space(line);
    if (trimmed.empty() || state.phase == DialoguePhase::finished) {
        return NoFrames{};
    }
    // A harness may print plain log lines among its messages; what does not parse is skipped and
    // the state stays as it is.
    auto message = json::parse(trimmed);
    if (!message) {
        return NoFrames{};
    }
    // A "method" is looked for before the id is compared, because the harness numbers its own
    // requests and may use an id that equals one of ours. Such a message is a request to answer,
    // not a response to match.
    const Value& method = member_or_null(*message, "method");
    if (method.is_string()) {
        const auto& name = method.get_ref<const std::string&>();
        // The presence of "id" separates a request, which gets a response, from a notification.
        // Answering leaves the state unchanged, so a permission question in mid-turn does not
        // disturb the phase.
        if (message->is_object() && message->contains("id")) {
            return WriteFrames{{response((*message)["id"], answer_to(state, name, trimmed))}};
        }
        return on_notification(state, name, member_or_null(*message, "params"));
    }
    return on_response(state, *message);
}

// Leaving out `model` lets the harness choose, and `on_opened` then has nothing to compare.
Value thread_params(const DialogueState& state)
{
    Value params = Value::object();
    params["cwd"] = state.working_dir;
    params["approvalPolicy"] = "never";
    if (state.requested_model) {
        params["model"] = *state.requested_model;
    }
    return params;
}

Value turn_params(const DialogueState& state, std::string_view session_id, std::string_view text)
{
    Value params = Value::object();
    if (!is_codex(state)) {
        params["sessionId"] = std::string(session_id);
        params["prompt"] = text_input(text);
        return params;
    }
    // Codex gets the directory, approval policy and model again with each turn, plus the sandbox
    // policy, which `thread_params` does not carry. The permission mode thus reaches codex through
    // this request alone.
    params["threadId"] = std::string(session_id);
    params["cwd"] = state.working_dir;
    params["input"] = text_input(text);
    params["approvalPolicy"] = "never";
    params["sandboxPolicy"] = sandbox_policy(state);
    if (state.requested_model) {
        params["model"] = *state.requested_model;
    }
    return params;
}

DialogueOutcome next_turn_or_finish(DialogueState& state)
{
    // The queue is emptied before anything else, so a prompt runs at most once, and one that
    // cannot run for lack of a session is dropped.
    std::optional<std::string> queued = std::exchange(state.queued_prompt, std::nullopt);
    if (queued && state.harness_session) {
        // The follow-up's text starts on a new line after the earlier answer. Forgetting the last
        // item keeps `append_agent_delta` from adding a second line feed when the next item's id
        // differs.
        if (!state.agent_text.empty()) {
            state.agent_text += '\n';
            state.last_item_id.reset();
        }
        return WriteFrames{{turn_request(state, *queued)}};
    }
    state.phase = DialoguePhase::finished;
    return TurnOver{};
}

// Deltas "Hel" and "lo" of item a, then "Hi" of item b, give "Hello", a line feed and "Hi". A
// delta without an id is joined directly and leaves the remembered item alone.
void append_agent_delta(DialogueState& state, std::optional<std::string_view> item_id, std::string_view delta)
{
    if (item_id) {
        if (state.last_item_id && *state.last_item_id != *item_id) {
            state.agent_text += '\n';
        }
        state.last_item_id = std::string(*item_id);
    }
    state.agent_text += delta;
}

std::optional<std::string> choose_permission_option(const Value& options)
{
    if (!options.is_array()) {
        return std::nullopt;
    }
    // The source is laid over a copy, so the caller's constant value stays untouched.
    Value copy = options;
    json::ValueSource in(copy, json::Origin::buffered);
    auto list = json::read_list<read_permission_option>(in);
    if (!list) {
        return std::nullopt;
    }
    // The kind is the outer loop, so the narrower grant wins wherever it stands: with allow_always
    // "a" listed before allow_once "b", the result is "b". Rejecting options are not returned.
    for (const OptionKind wanted : {OptionKind::allow_once, OptionKind::allow_always}) {
        for (const auto& option : *list) {
            if (option.kind == wanted) {
                return option.option_id;
            }
        }
    }
    return std::nullopt;
}

std::string_view source_shape(const DialogueState& state)
{
    return is_codex(state) ? "jsonrpc:codex-app-server" : "jsonrpc:acp-session-update";
}

std::optional<Transcript> transcript(const DialogueState& state)
{
    const std::string_view text = platform::text::trim_white_space(state.agent_text);
    if (text.empty()) {
        return std::nullopt;
    }
    // The text is copied out of `state`, while the source is a view of a string literal, so the
    // transcript may outlive the dialogue.
    return Transcript{std::string(text), source_shape(state)};
}

}  // namespace tavrin_core::domain::dialogue
