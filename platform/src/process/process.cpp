#include "process/process.hpp"

#include <algorithm>

#include "process/child.hpp"

namespace platform::process {
namespace {

using std::chrono::milliseconds;

// Once the child has ended, its keeper ends what it left behind, which
// closes the outputs and the input; how long that may take before what is
// in flight is no longer waited for.
constexpr milliseconds collect_after_exit{350};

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

    const auto collected_by = Clock::now() + collect_after_exit;
    child.wait_closed(collected_by);
    // With the child's job gone the writer meets a closed pipe at once.
    child.wait_stdin(collected_by);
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
