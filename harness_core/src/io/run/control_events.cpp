/*
 * Follows one harness turn on a control server: it subscribes to the event stream, submits the
 * prompt from a separate thread, and reads events until the turn goes idle, fails, closes or
 * reaches its deadline. On the way it answers permission requests, gathers the reply text and the
 * raw event log, and sends redirections as further prompts. The sender threads report failures
 * through a shared block of cells, where an index tells the current prompt from earlier ones. The
 * end state, text and log are folded into one capture.
 */
#include "io/run/control_events.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "domain/http/control_dialect.hpp"
#include "io/http/event_stream.hpp"
#include "io/http/exchange.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::run {
namespace {

namespace dh = domain::http;
using Clock = std::chrono::steady_clock;

// The text goes in as an argument, not as the format, so a percent sign in a server's reply is
// printed as it is.
void warn(const std::string& text)
{
    std::fprintf(stderr, "tavrin: warning: %s\n", text.c_str());
}

// Uses the wall clock, for timestamps only; durations come from the steady clock, which clock
// adjustments do not move. A time before 1970 is reported as the epoch.
std::string now_rfc3339()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return platform::time::format_rfc3339_millis(millis < 0 ? 0 : static_cast<platform::time::EpochMillis>(millis));
}

// What the follower shares with its prompt senders. Senders still running
// after a deadline keep it alive on their own.
struct SharedCells {
    std::mutex log_mutex;
    std::vector<std::string> event_log;
    std::mutex text_mutex;
    std::string text;
    // Tells the follower loop that a prompt failed. Cleared when a redirection takes that prompt's
    // place.
    std::atomic<bool> prompt_failed{false};
    std::mutex error_mutex;
    std::optional<std::pair<std::uint64_t, std::string>> prompt_error;  // the prompt's index, the message
    // The index of the latest prompt: 0 for the first, one more for each redirection.
    std::atomic<std::uint64_t> prompt_index{0};
};

// Submits one prompt and records its failure.
void prompt_sender(const ServerSession& session, SharedCells& cells, const std::string& prompt, std::uint64_t index)
{
    std::optional<std::string> failure;
    auto response = http::round_trip(session.endpoint, dh::prompt_request(session.session, prompt));
    if (!response) {
        // No reply at all and a reply outside 200 to 299 both count as failure, so a 204 is
        // accepted and a 302 is not.
        failure = fmt::format("could not submit the prompt: {}", response.error().message);
    } else if (response->status < 200 || response->status > 299) {
        failure = fmt::format("the control server refused the prompt ({}): {}", response->status,
                              platform::text::trim_white_space(response->body));
    }
    if (failure) {
        {
            const std::lock_guard lock(cells.error_mutex);
            // The error is stored before the flag is raised, so a follower that sees the flag
            // finds the message already there.
            cells.prompt_error = std::pair{index, std::move(*failure)};
        }
        cells.prompt_failed = true;
    }
}

std::thread spawn_prompt_sender(const ServerSession& session, const std::shared_ptr<SharedCells>& cells,
                                std::string prompt)
{
    // Read before the thread starts. Inside the thread, a redirection sent meanwhile could already
    // have raised the index, and the failure would be pinned on the wrong prompt.
    const std::uint64_t index = cells->prompt_index.load();
    // The thread holds its own copies of the session and prompt and a share of the cells, because
    // it may be detached and outlive the call that started it.
    return std::thread([session, cells, prompt = std::move(prompt), index] {
        prompt_sender(session, *cells, prompt, index);
    });
}

// Sends a ready redirection as the next prompt; true when there was one.
bool deliver_redirection(const RedirectionProbe& probe, const ServerSession& session,
                         const std::shared_ptr<SharedCells>& cells, std::vector<std::thread>& senders)
{
    // The probe may be empty, which counts as no redirection.
    auto text = probe ? probe() : std::nullopt;
    if (!text) {
        return false;
    }
    // The index goes up before the new sender starts, since that sender takes its index from here.
    // A failure stored for prompt 0 no longer matches once the index is 1, so it is not reported
    // as the turn's outcome.
    cells->prompt_index.fetch_add(1);
    cells->prompt_failed = false;
    senders.push_back(spawn_prompt_sender(session, cells, std::move(*text)));
    return true;
}

// Waits for the server's reply, so no events are read meanwhile. A failed or refused answer is
// only warned about and does not end the turn.
void answer_permission(const ServerSession& session, const dh::PermissionAsked& asked, bool deny)
{
    const auto request = dh::permission_answer_request(session.session, asked, deny);
    if (!request) {
        warn(fmt::format("ignored a permission request for another session ({})",
                         asked.session_id.value_or("unnamed")));
        return;
    }
    auto response = http::round_trip(session.endpoint, *request);
    if (!response) {
        warn(fmt::format("could not answer the control server's permission request: {}", response.error().message));
    } else if (response->status < 200 || response->status > 299) {
        warn(fmt::format("the control server refused a permission answer ({}): {}", response->status,
                         platform::text::trim_white_space(response->body)));
    }
}

// Every end of a turn passes through here, so the finish time is stamped in one place. `trimmed`
// is a view into `text` and is copied only when something is left; a blank reply leaves the
// capture's text unset.
TurnCapture turn_capture(CaptureOutcome outcome, std::string_view text, std::string log, std::string started_at,
                         Clock::duration elapsed)
{
    const std::string_view trimmed = platform::text::trim_white_space(text);
    TurnCapture capture{std::move(outcome)};
    capture.duration_ms =
        static_cast<domain::usage::Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    capture.stdout_text = std::move(log);
    capture.started_at = std::move(started_at);
    capture.finished_at = now_rfc3339();
    if (!trimmed.empty()) {
        capture.text = std::string(trimmed);
    }
    return capture;
}

// Line breaks go between entries only: "a" and "b" give "a\nb", and an empty log gives an empty
// string.
std::string joined(std::vector<std::string> lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

}  // namespace

TurnCapture follow_control_events(const ServerSession& session, std::string_view prompt, bool deny,
                                  std::chrono::nanoseconds timeout, const RedirectionProbe& probe)
{
    const auto start = Clock::now();
    const std::string started_at = now_rfc3339();
    // A zero or negative timeout means no deadline.
    const std::optional<Clock::time_point> deadline =
        timeout > std::chrono::nanoseconds::zero() ? std::optional(start + timeout) : std::nullopt;
    auto cells = std::make_shared<SharedCells>();
    // Any session that is not an opencode one is read in the crush dialect.
    const dh::HttpDialect dialect =
        std::holds_alternative<dh::OpencodeSession>(session.session) ? dh::HttpDialect::opencode : dh::HttpDialect::crush;

    // Subscribed before the prompt goes in, so no event of the turn is missed.
    auto socket = http::connect(session.endpoint.address, event_read_timeout);
    // A failed subscription write is stored as the socket's error, so the single check below
    // covers both connecting and subscribing.
    if (socket) {
        if (auto written = http::write_request(*socket, dh::events_request(session.session), session.endpoint.address);
            !written) {
            socket = std::unexpected(written.error());
        }
    }
    if (!socket) {
        // Returns before any sender thread exists, so there is nothing to join.
        return turn_capture(
            CaptureNotStarted{fmt::format("could not follow the control server's events: {}", socket.error().message)},
            "", "", started_at, Clock::now() - start);
    }
    http::EventStream stream(std::move(*socket));

    std::vector<std::thread> senders;
    senders.push_back(spawn_prompt_sender(session, cells, std::string(prompt)));

    bool admitted = false;
    bool timed_out = false;
    bool closed = false;
    std::optional<std::string> follower_error;
    for (;;) {
        // For opencode a redirection is sent as soon as the probe has one, even in the middle of a
        // turn. For crush it waits until the prompt has failed or the turn has gone idle.
        if (dialect == dh::HttpDialect::opencode) {
            deliver_redirection(probe, session, cells, senders);
        }
        // A failed prompt ends the loop, as no turn may ever follow it, unless a redirection is
        // ready to replace it.
        if (cells->prompt_failed && !deliver_redirection(probe, session, cells, senders)) {
            break;
        }
        // The deadline is checked only between reads, so the turn can overrun it by as long as one
        // read takes.
        if (deadline && Clock::now() >= *deadline) {
            timed_out = true;
            break;
        }
        // A step that matches none of the branches below just goes round again, which brings the
        // redirection, failure and deadline checks back.
        const dh::StreamStep step = stream.next();
        if (const auto* event = std::get_if<dh::StreamEvent>(&step)) {
            {
                const std::lock_guard lock(cells->log_mutex);
                // The payload is logged before it is parsed, so events the follower does not act
                // on still reach the capture.
                cells->event_log.push_back(event->payload);
            }
            const dh::ServerEvent parsed = dh::parse_event(dialect, event->payload);
            if (const auto* asked = std::get_if<dh::PermissionAsked>(&parsed)) {
                answer_permission(session, *asked, deny);
            } else if (std::holds_alternative<dh::ServerActivity>(parsed)) {
                // Activity shows that the server has taken up the turn; from here on an idle event
                // means its end.
                admitted = true;
            } else if (const auto* ended = std::get_if<dh::TextEnded>(&parsed)) {
                const std::lock_guard lock(cells->text_mutex);
                // Finished pieces are appended in arrival order with no separator. The text is not
                // reset by a redirection, so the reply spans every prompt sent.
                cells->text += ended->text;
            } else if (std::holds_alternative<dh::SessionIdle>(parsed) && admitted) {
                // An idle before any activity is the server's state from
                // before the prompt.
                if (!deliver_redirection(probe, session, cells, senders)) {
                    break;
                }
                // The redirection begins a new turn, so activity must be seen again before the
                // next idle can end the loop.
                admitted = false;
            }
        } else if (const auto* refused = std::get_if<dh::StreamRefused>(&step)) {
            follower_error = fmt::format("the control server refused the event subscription ({})", refused->status);
            break;
        } else if (const auto* failed = std::get_if<dh::StreamFailed>(&step)) {
            follower_error =
                fmt::format("the control server's event subscription cannot be read: {}", failed->error.message());
            break;
        } else if (std::holds_alternative<dh::StreamClosed>(step)) {
            closed = true;
            break;
        }
    }

    if (timed_out) {
        // A sender still waiting on the server is left to finish on its own.
        for (auto& sender : senders) {
            sender.detach();
        }
    } else {
        // Joining waits for each submission to finish, so a failure it stores is visible to the
        // check below.
        for (auto& sender : senders) {
            sender.join();
        }
    }

    std::optional<std::string> latest_failure;
    {
        const std::lock_guard lock(cells->error_mutex);
        // Only a failure of the latest prompt counts; one that a redirection has replaced is
        // dropped.
        if (cells->prompt_error && cells->prompt_error->first == cells->prompt_index.load()) {
            latest_failure = cells->prompt_error->second;
        }
    }
    // The order sets which cause is reported when several hold: a stream error first, then a
    // failed prompt, then a closed stream, then the deadline. If the server refuses the prompt and
    // closes the stream, the refusal is reported as the more telling cause.
    CaptureOutcome outcome = CaptureCompleted{};
    if (follower_error) {
        outcome = CaptureFailed{std::move(*follower_error)};
    } else if (latest_failure) {
        // A prompt failure at the deadline stays a timeout but carries the prompt's own message.
        outcome = timed_out ? CaptureOutcome{CaptureTimedOut{std::move(latest_failure)}}
                            : CaptureOutcome{CaptureFailed{std::move(*latest_failure)}};
    } else if (closed) {
        outcome = CaptureFailed{"the control server closed the event stream before the turn ended"};
    } else if (timed_out) {
        // The cast drops fractions, so a timeout of 1500 ms reads as 1s.
        outcome = CaptureTimedOut{fmt::format("the harness turn exceeded its {}s deadline and was terminated by tavrin",
                                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
    }

    std::string text;
    {
        const std::lock_guard lock(cells->text_mutex);
        text = cells->text;
    }
    std::vector<std::string> log;
    {
        const std::lock_guard lock(cells->log_mutex);
        log = cells->event_log;
    }
    // The elapsed time runs from entry to this point, so it includes connecting and waiting for
    // the senders.
    return turn_capture(std::move(outcome), text, joined(std::move(log)), started_at, Clock::now() - start);
}

}  // namespace tavrin_core::io::run
