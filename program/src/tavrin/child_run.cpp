#include "tavrin/child_run.hpp"

#include <chrono>

#include "io/run/failure_summary.hpp"
#include "process/process.hpp"
#include "text/utf8.hpp"

namespace quorvel::tavrin {
namespace {

using platform::process::Child;
using platform::process::Clock;
using provider::ProviderError;
using namespace std::chrono_literals;

// A stopped child first gets a short chance to end by itself, then a
// longer one, before its group is killed.
constexpr auto reap_first_wait = 250ms;
constexpr auto reap_second_wait = 2000ms;

ProviderError write_failed(std::string_view op, const platform::OsError& error)
{
    return ProviderError::unclassified(std::string(op), "could not write prompt: " + error.message);
}

ProviderError not_completed(std::string_view op, const platform::OsError& error)
{
    return ProviderError::unclassified(std::string(op), "tavrin did not complete: " + error.message);
}

// True when the child ended within `wait`; false when it did not, or when
// waiting failed, which ends that phase early as well.
bool ended_within(Child& child, std::chrono::milliseconds wait)
{
    auto ended = child.wait_until(Clock::now() + wait);
    return ended && *ended;
}

// The child's standard output as the stream reader takes it: one line at a
// time, as it arrives; a line that is not UTF-8 is a read failure.
stream::NextLine output_lines(Child& child)
{
    return [&child]() -> std::expected<std::optional<std::string>, std::string> {
        auto read = child.read_line(platform::process::Stream::out);
        if (read.status != platform::process::LineStatus::line) {
            return std::nullopt;
        }
        if (!platform::text::is_valid_utf8(read.line.bytes)) {
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        }
        return std::move(read.line.bytes);
    };
}

}  // namespace

spawn::Spawned spawn_tavrin(spawn::ProcessRegistry& registry, std::string_view op, const std::string& bin,
                            std::vector<std::string> args)
{
    platform::process::Command command{
        .program = bin,
        .args = std::move(args),
        .stdin_mode = platform::process::StdinMode::piped,
    };
    const spawn::SpawnContext context{
        std::string(op), bin, op == "respond" ? quorvel::report::TelemetryRole::agent
                                              : quorvel::report::TelemetryRole::judge};
    return spawn::spawn_tavrin(registry, std::move(command), context, bin);
}

provider::Result<ChildOutput> collect_child(std::string_view op, Child& child, std::string prompt)
{
    // Written from a thread of its own while both outputs are drained, so a
    // child that prints much before it reads cannot stall the pair.
    child.write_stdin(std::move(prompt));
    auto output = platform::process::finish(child);
    if (!output) {
        return std::unexpected(not_completed(op, output.error()));
    }
    if (output->stdin_error) {
        return std::unexpected(write_failed(op, *output->stdin_error));
    }
    return ChildOutput{
        output->exit,
        platform::text::into_utf8_lossy(std::move(output->stdout_text)),
        platform::text::into_utf8_lossy(std::move(output->stderr_text)),
    };
}

provider::Result<StreamedChild> stream_child(std::string_view op, Child& child, std::string prompt,
                                             std::vector<quorvel::report::ToolEvent>& events,
                                             const provider::ActionEventCallback& on_event)
{
    child.write_stdin(std::move(prompt));
    auto outcome = stream::read_provider_stream(op, output_lines(child), events, on_event);
    const bool stopped = outcome && std::holds_alternative<stream::Stopped>(*outcome);
    if (!outcome || stopped) {
        // Taken before reaping: killing the child breaks the pipe, and that
        // is no failure of the prompt.
        const auto write_error = child.stdin_error();
        if (write_error && !stopped) {
            return std::unexpected(write_failed(op, *write_error));
        }
        reap_child(child);
    }
    auto finished = platform::process::finish(child);
    if (!finished) {
        return std::unexpected(not_completed(op, finished.error()));
    }
    if (finished->stdin_error && outcome && !stopped) {
        return std::unexpected(write_failed(op, *finished->stdin_error));
    }
    return StreamedChild{std::move(outcome), finished->exit,
                         platform::text::into_utf8_lossy(std::move(finished->stderr_text))};
}

void reap_child(Child& child)
{
    if (ended_within(child, reap_first_wait) || ended_within(child, reap_second_wait)) {
        return;
    }
    child.kill();
}

ProviderError exited_error(std::string_view op, const platform::process::Exit& exit, std::string_view stderr_text)
{
    // Its standard error may relay what a harness said, so it is quoted by
    // the same rule: bounded, cleaned, and every key masked.
    return ProviderError::with_kind(
        std::string(op),
        tavrin_core::io::run::with_last_words("tavrin exited with " + platform::process::exit_status_text(exit),
                                              stderr_text),
        provider::ProviderErrorKind::protocol);
}

bool rejects_session_flag(const ProviderError& error)
{
    return error.to_string().find("does not support --session") != std::string::npos;
}

}  // namespace quorvel::tavrin
