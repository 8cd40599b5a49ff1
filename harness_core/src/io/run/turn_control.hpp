#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/dialogue/dialogue_state.hpp"
#include "domain/harness/control_shape.hpp"
#include "domain/http/control_dialect.hpp"
#include "domain/http/dial_address.hpp"
#include "io/io_error.hpp"
#include "os/unique_fd.hpp"

namespace tavrin_core::io::run {

// The session a control-server turn talks to: where the server is (with the
// time-out of each exchange) and the conversation on it.
struct ServerSession {
    domain::http::ServerEndpoint endpoint;
    domain::http::ControlSession session;

    bool operator==(const ServerSession&) const = default;
};

// What a turn is opened as.
struct StdinFramesMode {};
struct HttpServerMode {
    domain::http::HttpDialect dialect = domain::http::HttpDialect::opencode;
};
using ControlMode = std::variant<StdinFramesMode, domain::dialogue::DialogueState, HttpServerMode>;

// A refused turn: the models, and the dialogue's source shape.
struct DialogueMismatch {
    domain::dialogue::ModelMismatch models;
    std::string_view source;
    bool operator==(const DialogueMismatch&) const = default;
};

// Produces a redirection that is ready to be delivered, if any.
using RedirectionProbe = std::function<std::optional<std::string>()>;

// The one shared handle of a controlled turn: the child's standard input,
// the turn's state, a pending redirection (a message from outside that
// replaces what remains of the turn) and the turn's control shape. It
// decides what is written to the harness when the turn opens and in answer
// to each line it prints, and when the turn is over.
//
// Shared between the controlled run, the launcher owning the child, the
// control-server turn and the control listener; each slot has its own mutex.
// Locks are taken in the order state, redirection, standard input, never the
// other way; the shape's lock is never held with another. A new handle has
// no turn, no input and no redirection.
class TurnControl {
public:
    TurnControl() = default;
    TurnControl(const TurnControl&) = delete;
    TurnControl& operator=(const TurnControl&) = delete;

    // Keeps the child's standard input; one kept before is closed.
    void attach_stdin(platform::UniqueFd input);

    // Closes the kept standard input, if any.
    void close_stdin();

    // Writes all of `bytes` to the kept standard input. Fails with "no
    // active turn to write to" (not_connected) without one, or with the
    // write's error.
    std::expected<void, IoError> write_stdin(std::string_view bytes);

    // The frames to write before anything else: a dialogue's initialize
    // request, or the stdin frame carrying `prompt`; none without a turn and
    // for a control-server turn.
    std::vector<std::string> opening_frames(std::string_view prompt);

    // Feeds one line of the harness's output (without its line end) and
    // writes what the turn answers. True when the turn is over and the
    // caller should close the child's standard input.
    bool on_output_line(std::string_view line);

    // The text of a redirection ready to be delivered, taking it; nothing
    // otherwise (a held one stays).
    std::optional<std::string> take_redirection();

    // A callable doing take_redirection on this handle, for the event
    // follower. The handle must outlive it.
    RedirectionProbe redirection_probe();

    // Puts a redirection into the slot, replacing one there: ready ones are
    // delivered at the next turn boundary, held ones only count as
    // undelivered. For the control listener.
    void hold_redirection(std::string text);
    void ready_redirection(std::string text);

    // Installs the turn state for `mode` and records its control shape.
    void set_mechanism(ControlMode mode);

    // Stores `session` in a control-server turn; changes nothing otherwise.
    void attach_session(ServerSession session);

    // Removes the session of a control-server turn, keeping its dialect.
    void detach_session();

    // The session of a control-server turn, when it has one.
    std::optional<ServerSession> session() const;

    // Ends the turn: no state, no redirection, no input. A redirection (or a
    // dialogue's queued prompt) still waiting is dropped with a warning; it
    // is never carried to another candidate.
    void finish_turn();

    bool is_dialogue() const;

    // The control shape the last set_mechanism recorded.
    domain::harness::ControlShape mechanism_kind() const;

    // What a dialogue turn found out; nothing when the turn is no dialogue.
    std::optional<std::string> dialogue_session_id() const;
    std::optional<std::string> dialogue_model() const;
    std::optional<domain::dialogue::Transcript> dialogue_transcript() const;
    std::optional<DialogueMismatch> model_mismatch() const;

private:
    struct NoTurn {};
    struct StdinFramesTurn {};
    struct HttpServerTurn {
        domain::http::HttpDialect dialect;
        std::optional<ServerSession> session;
    };
    using TurnState = std::variant<NoTurn, StdinFramesTurn, domain::dialogue::DialogueState, HttpServerTurn>;

    struct Empty {};
    struct Held {
        std::string text;
    };
    struct Ready {
        std::string text;
    };
    using RedirectionSlot = std::variant<Empty, Held, Ready>;

    // The stdin-frame shape of a state: 0 for stdin frames, 2 + 2 x dialect
    // for a control server.
    static domain::harness::ControlShape frame_shape(const TurnState& state);

    template <class F>
    auto with_dialogue(F read) const -> decltype(read(std::declval<const domain::dialogue::DialogueState&>()));

    mutable std::mutex stdin_mutex_;
    platform::UniqueFd stdin_;
    mutable std::mutex state_mutex_;
    TurnState state_{NoTurn{}};
    mutable std::mutex redirection_mutex_;
    RedirectionSlot redirection_{Empty{}};
    mutable std::mutex mechanism_mutex_;
    domain::harness::ControlShape mechanism_ = domain::harness::ControlShape::claude_control_request;
};

}  // namespace tavrin_core::io::run
