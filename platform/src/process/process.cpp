#include "process/process.hpp"

#include <algorithm>

#include "process/child.hpp"

namespace platform::process {
namespace {

using std::chrono::milliseconds;

// How long the outputs may stay open after the child ended before the rest
// of its group is killed, and how long what is in flight is then collected.
constexpr milliseconds exit_grace{100};
constexpr milliseconds collect_after_kill{250};

std::optional<Clock::time_point> deadline_after(std::optional<milliseconds> timeout)
{
    if (!timeout) {
        return std::nullopt;
    }
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
    return now + std::clamp(*timeout, milliseconds::zero(), room);
}

}  // namespace

std::expected<Output, OsError> run(const Command& command, std::string_view input,
                                   std::optional<milliseconds> timeout)
{
    auto child = Child::spawn(command);
    if (!child) {
        return std::unexpected(child.error());
    }
    child->write_stdin(std::string(input));
    return finish(*child, timeout);
}

std::expected<Output, OsError> finish(Child& child, std::optional<milliseconds> timeout)
{
    const auto deadline = deadline_after(timeout);
    bool timed_out = false;
    std::expected<Exit, OsError> exit;
    if (deadline) {
        auto waited = child.wait_until(*deadline);
        if (!waited) {
            return std::unexpected(waited.error());
        }
        if (*waited) {
            exit = **waited;
        } else {
            timed_out = true;
            child.kill();
            exit = child.wait();
        }
    } else {
        exit = child.wait();
    }
    if (!exit) {
        return std::unexpected(exit.error());
    }

    if (!child.wait_closed(Clock::now() + exit_grace)) {
        child.kill();
        child.wait_closed(Clock::now() + collect_after_kill);
    }
    // With the child gone the writer meets a closed pipe at once, unless an
    // escaped descendant holds it; its error is then as final as it gets.
    child.wait_stdin(Clock::now() + collect_after_kill);
    Captured captured = child.take_output();
    if (auto cut = child.output_error()) {
        return std::unexpected(std::move(*cut));
    }

    Output output;
    output.exit = *exit;
    output.exit.timed_out = timed_out;
    output.stdout_text = std::move(captured.out).take_text();
    output.stderr_text = std::move(captured.err).take_text();
    output.stdin_error = child.stdin_error();
    return output;
}

std::string exit_status_text(const Exit& exit)
{
    return "exit code: " + std::to_string(exit.code);
}

}  // namespace platform::process
