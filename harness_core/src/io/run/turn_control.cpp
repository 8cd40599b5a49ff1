/*
 * Steers one controlled turn of a harness from its opening to its end. set_mechanism picks the
 * kind of turn and attach_stdin supplies the pipe; opening_frames then gives the first frames, and
 * on_output_line takes each printed line and may answer it through write_stdin. A redirection left
 * by another thread waits in its own slot until a turn boundary takes it. finish_turn clears
 * state, redirection and input, so what a dialogue found out has to be read before it.
 */
#include "io/run/turn_control.hpp"

#include <cstdio>
#include <utility>

#include "domain/control/stdin_frames.hpp"

namespace tavrin_core::io::run {

namespace dialogue = domain::dialogue;
using domain::harness::ControlShape;

namespace {

void warn(std::string_view text)
{
    // A string_view need not end in a NUL, so the length goes in as the precision, which printf
    // takes as an int.
    std::fprintf(stderr, "tavrin: warning: %.*s\n", static_cast<int>(text.size()), text.data());
}

ControlShape server_shape(domain::http::HttpDialect dialect)
{
    // Computed from the enumerators' numbers: dialect 0 gives shape 2, dialect 1 gives shape 4.
    // Reordering or inserting values in either enum changes the result without a compile error.
    return static_cast<ControlShape>(2 + 2 * static_cast<int>(dialect));
}

}  // namespace

// Takes no lock itself, so callers pass state_ while holding state_mutex_. Both callers deal with
// a dialogue first; one passed here would get the stdin-frame shape.
ControlShape TurnControl::frame_shape(const TurnState& state)
{
    if (const auto* server = std::get_if<HttpServerTurn>(&state)) {
        return server_shape(server->dialect);
    }
    return ControlShape::claude_control_request;
}

void TurnControl::attach_stdin(platform::UniqueFd input)
{
    const std::lock_guard lock(stdin_mutex_);
    stdin_ = std::move(input);
}

void TurnControl::close_stdin()
{
    const std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
}

std::expected<void, IoError> TurnControl::write_stdin(std::string_view bytes)
{
    // Held for the whole write, so frames from two threads cannot mix, and attaching or closing
    // the input waits until the write is through.
    const std::lock_guard lock(stdin_mutex_);
    if (!stdin_) {
        return std::unexpected(IoError{IoErrorKind::not_connected, "no active turn to write to"});
    }
    if (auto written = platform::write_all(stdin_.get(), bytes); !written) {
        return std::unexpected(IoError::from_os(written.error()));
    }
    return {};
}

std::vector<std::string> TurnControl::opening_frames(std::string_view prompt)
{
    const std::lock_guard lock(state_mutex_);
    if (std::holds_alternative<NoTurn>(state_)) {
        return {};
    }
    // A dialogue starts with its own handshake, so `prompt` goes unused on this path.
    if (auto* state = std::get_if<dialogue::DialogueState>(&state_)) {
        return dialogue::initialize(*state);
    }
    if (auto frame = domain::control::user_frame(frame_shape(state_), prompt)) {
        return {std::move(*frame)};
    }
    return {};
}

// Works in two ways. A dialogue hands the line to its state machine and writes whatever frames
// come back. The other turns look only for a turn boundary, where a ready redirection starts
// further work on the same input and anything else ends the turn. A failed write also ends it.
bool TurnControl::on_output_line(std::string_view line)
{
    std::unique_lock state_lock(state_mutex_);
    if (std::holds_alternative<NoTurn>(state_)) {
        return true;
    }
    if (auto* state = std::get_if<dialogue::DialogueState>(&state_)) {
        const dialogue::DialogueOutcome outcome = dialogue::handle_message(*state, line);
        // Frames are written without the state held, so a slow child never
        // blocks the readers of the state.
        state_lock.unlock();
        if (std::holds_alternative<dialogue::TurnOver>(outcome)) {
            return true;
        }
        if (const auto* frames = std::get_if<dialogue::WriteFrames>(&outcome)) {
            for (const auto& frame : frames->frames) {
                if (auto written = write_stdin(frame); !written) {
                    warn("could not write a control frame: " + written.error().message);
                    // The frames after a failed one are not tried, since the turn is over.
                    return true;
                }
            }
        }
        return false;
    }
    // Here the state lock stays held until the return, so finish_turn cannot clear the turn
    // between the boundary check and the write.
    const ControlShape shape = frame_shape(state_);
    if (!domain::control::is_turn_boundary(shape, line)) {
        return false;
    }
    // Taking the redirection empties the slot, so finish_turn will not see it as pending. A failed
    // write below therefore has to give its own warning.
    auto redirection = take_redirection();
    if (!redirection) {
        return true;
    }
    const auto frame = domain::control::user_frame(shape, *redirection);
    if (!frame) {
        return true;
    }
    if (auto written = write_stdin(*frame); !written) {
        warn("the turn was interrupted but its redirection could not be delivered: " + written.error().message);
        return true;
    }
    // The harness now has a new message to work on, so its input must stay open.
    return false;
}

std::optional<std::string> TurnControl::take_redirection()
{
    const std::lock_guard lock(redirection_mutex_);
    auto* ready = std::get_if<Ready>(&redirection_);
    if (ready == nullptr) {
        return std::nullopt;
    }
    // The text is moved out first, because assigning Empty destroys the Ready value that `ready`
    // points to.
    std::string text = std::move(ready->text);
    redirection_ = Empty{};
    return text;
}

RedirectionProbe TurnControl::redirection_probe()
{
    return [this] { return take_redirection(); };
}

void TurnControl::hold_redirection(std::string text)
{
    const std::lock_guard lock(redirection_mutex_);
    redirection_ = Held{std::move(text)};
}

void TurnControl::ready_redirection(std::string text)
{
    const std::lock_guard lock(redirection_mutex_);
    redirection_ = Ready{std::move(text)};
}

void TurnControl::set_mechanism(ControlMode mode)
{
    ControlShape shape = ControlShape::claude_control_request;
    {
        const std::lock_guard lock(state_mutex_);
        if (std::holds_alternative<StdinFramesMode>(mode)) {
            state_ = StdinFramesTurn{};
        } else if (auto* state = std::get_if<dialogue::DialogueState>(&mode)) {
            // Read before the move on the next line, which may leave `*state` changed.
            shape = state->dialect;
            state_ = std::move(*state);
        } else {
            const auto dialect = std::get<HttpServerMode>(mode).dialect;
            shape = server_shape(dialect);
            // Starts without a session; attach_session adds it once there is one.
            state_ = HttpServerTurn{dialect, std::nullopt};
        }
    }
    // Taken only after the state lock is released, so the shape's lock is not nested in it.
    const std::lock_guard lock(mechanism_mutex_);
    mechanism_ = shape;
}

void TurnControl::attach_session(ServerSession session)
{
    const std::lock_guard lock(state_mutex_);
    if (auto* server = std::get_if<HttpServerTurn>(&state_)) {
        server->session = std::move(session);
    }
}

void TurnControl::detach_session()
{
    const std::lock_guard lock(state_mutex_);
    if (auto* server = std::get_if<HttpServerTurn>(&state_)) {
        server->session.reset();
    }
}

std::optional<ServerSession> TurnControl::session() const
{
    const std::lock_guard lock(state_mutex_);
    if (const auto* server = std::get_if<HttpServerTurn>(&state_)) {
        return server->session;
    }
    return std::nullopt;
}

// Takes its locks one after another, none inside another. mechanism_ is left alone, so
// mechanism_kind still answers after the turn.
void TurnControl::finish_turn()
{
    bool queued_prompt = false;
    {
        const std::lock_guard lock(state_mutex_);
        if (const auto* state = std::get_if<dialogue::DialogueState>(&state_)) {
            // Must be read before NoTurn replaces the dialogue that holds it.
            queued_prompt = state->queued_prompt.has_value();
        }
        state_ = NoTurn{};
    }
    bool pending = false;
    {
        const std::lock_guard lock(redirection_mutex_);
        // Held and ready redirections both count as undelivered here.
        pending = !std::holds_alternative<Empty>(redirection_);
        redirection_ = Empty{};
    }
    close_stdin();
    if (pending || queued_prompt) {
        warn(
            "the interrupted turn ended before its redirection could be delivered; the message was not carried to "
            "another candidate");
    }
}

bool TurnControl::is_dialogue() const
{
    const std::lock_guard lock(state_mutex_);
    return std::holds_alternative<dialogue::DialogueState>(state_);
}

ControlShape TurnControl::mechanism_kind() const
{
    const std::lock_guard lock(mechanism_mutex_);
    return mechanism_;
}

// Runs `read` under the state lock. `read` must return an optional, since nullopt stands for "no
// dialogue", and must not call a method that locks state_mutex_, because std::mutex is not
// recursive.
template <class F>
auto TurnControl::with_dialogue(F read) const -> decltype(read(std::declval<const dialogue::DialogueState&>()))
{
    const std::lock_guard lock(state_mutex_);
    if (const auto* state = std::get_if<dialogue::DialogueState>(&state_)) {
        return read(*state);
    }
    return std::nullopt;
}

std::optional<std::string> TurnControl::dialogue_session_id() const
{
    return with_dialogue([](const dialogue::DialogueState& state) { return state.harness_session; });
}

std::optional<std::string> TurnControl::dialogue_model() const
{
    return with_dialogue([](const dialogue::DialogueState& state) { return state.reported_model; });
}

std::optional<dialogue::Transcript> TurnControl::dialogue_transcript() const
{
    return with_dialogue([](const dialogue::DialogueState& state) { return dialogue::transcript(state); });
}

std::optional<DialogueMismatch> TurnControl::model_mismatch() const
{
    // The return type is spelled out because the two returns, nullopt and a DialogueMismatch,
    // would not deduce to one type.
    return with_dialogue([](const dialogue::DialogueState& state) -> std::optional<DialogueMismatch> {
        if (!state.model_mismatch) {
            return std::nullopt;
        }
        return DialogueMismatch{*state.model_mismatch, dialogue::source_shape(state)};
    });
}

}  // namespace tavrin_core::io::run
