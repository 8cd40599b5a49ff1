#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/config/permission_mode.hpp"
#include "domain/harness/control_shape.hpp"
#include "json/value.hpp"

namespace tavrin_core::domain::dialogue {

// The client version an app server is told in the handshake.
inline constexpr std::string_view client_version = "0.24.0";

// Where a dialogue stands.
enum class DialoguePhase : std::uint8_t {
    initializing,  // waiting for the answer to `initialize`
    opening,       // waiting for the answer that opens the thread or session
    in_turn,       // the turn request is sent
    finished,      // every further line is ignored
};

// What to do after one line of the harness's output.
struct WriteFrames {  // write these lines to its standard input, in order
    std::vector<std::string> frames;
    bool operator==(const WriteFrames&) const = default;
};
struct NoFrames {
    bool operator==(const NoFrames&) const = default;
};
struct TurnOver {  // the turn has ended: close its standard input
    bool operator==(const TurnOver&) const = default;
};
using DialogueOutcome = std::variant<WriteFrames, NoFrames, TurnOver>;

// A turn refused because the harness announced another model than the one
// asked for.
struct ModelMismatch {
    std::string requested;
    std::string reported;
    bool operator==(const ModelMismatch&) const = default;
};

// The conversation of one controlled turn with a codex app server
// (codex-app-server) or an Agent Client Protocol harness (acp-cancel), over
// the child's standard streams. A pure state machine: it makes the lines to
// write and reads the lines the child prints, and does no I/O itself.
struct DialogueState {
    harness::ControlShape dialect = harness::ControlShape::codex_app_server;
    DialoguePhase phase = DialoguePhase::initializing;
    std::uint64_t next_id = 1;  // for the next request we send
    std::uint64_t initialize_id = 0;
    std::uint64_t open_id = 0;
    std::optional<std::uint64_t> awaited_turn_id{};
    std::string turn_prompt{};
    std::string working_dir{};  // sent as `cwd`
    std::optional<std::string> requested_model{};
    std::optional<std::string> resume_thread_id{};  // codex only
    std::string resume_method = "thread/resume";
    config::PermissionMode permission_mode = config::PermissionMode::default_;
    bool refuse_permissions = true;  // approval and permission requests are refused
    std::optional<std::string> harness_session{};  // the thread (codex) or session (ACP) id
    std::optional<std::string> reported_model{};   // codex only
    std::optional<ModelMismatch> model_mismatch{};
    std::string agent_text{};
    std::optional<std::string> last_item_id{};  // of the last codex delta
    // A follow-up prompt to run on the same session once the turn ends;
    // nothing fills it yet.
    std::optional<std::string> queued_prompt{};
};

// The request line {"jsonrpc":"2.0","id":…,"method":…,"params":…} and a
// line feed.
std::string request(std::uint64_t id, std::string_view method, const platform::json::Value& params);

// The notification line {"jsonrpc":"2.0","method":…,"params":…} and a line
// feed.
std::string notification(std::string_view method, const platform::json::Value& params);

// The opening of the dialogue: exactly one line, its `initialize` request.
std::vector<std::string> initialize(DialogueState& state);

// Reads one line of the harness's output and says what to write back. Lines
// that are not JSON, answers that match nothing and unknown methods change
// nothing; approval and permission requests are always answered.
DialogueOutcome handle_message(DialogueState& state, std::string_view line);

// The params of codex's "thread/start": `cwd`, `approvalPolicy`, then
// `model` when one was requested.
platform::json::Value thread_params(const DialogueState& state);

// The params of the turn request ("turn/start" or "session/prompt") on
// `session_id` with `text` as the user's input.
platform::json::Value turn_params(const DialogueState& state, std::string_view session_id, std::string_view text);

// The end of a turn: the request that runs a queued follow-up prompt, or
// TurnOver (and the dialogue is finished).
DialogueOutcome next_turn_or_finish(DialogueState& state);

// Adds one codex agent-message delta; a delta of another item than the last
// one starts on a new line.
void append_agent_delta(DialogueState& state, std::optional<std::string_view> item_id, std::string_view delta);

// The id of the ACP permission option to choose among `options`: the first
// allow-once option, else the first allow-always one; nothing when there is
// none or the list cannot be read.
std::optional<std::string> choose_permission_option(const platform::json::Value& options);

// The agent's text of the turn, trimmed, with where it came from.
struct Transcript {
    std::string text;
    std::string_view source;  // "jsonrpc:codex-app-server" or "jsonrpc:acp-session-update"
    bool operator==(const Transcript&) const = default;
};

// "jsonrpc:codex-app-server" or "jsonrpc:acp-session-update".
std::string_view source_shape(const DialogueState& state);

// The agent's text, or nothing when it is empty after trimming.
std::optional<Transcript> transcript(const DialogueState& state);

}  // namespace tavrin_core::domain::dialogue
