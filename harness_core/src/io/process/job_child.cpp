#include "io/process/job_child.hpp"

#include <algorithm>
#include <utility>

#include "os/signals.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::io::process {
namespace {

using std::chrono::milliseconds;
using platform::process::Child;

// After a child ended by itself, how long its outputs may stay open before
// its job is ended all the same; then how long in-flight output is read.
constexpr milliseconds exit_grace{100};
constexpr milliseconds collect_after_kill{250};

}  // namespace

std::expected<JobChild, platform::OsError> spawn_in_job(const platform::process::Command& command,
                                                        SpawnObserver* observer)
{
    if (observer != nullptr) {
        observer->before_spawn(command);
    }
    auto child = Child::spawn(command);
    if (!child) {
        return std::unexpected(child.error());
    }
    // The keeper holds the program from before it runs, so nothing it
    // starts can have escaped by the time the observer sees it.
    if (observer != nullptr) {
        observer->after_spawn(*child);
    }
    return JobChild{std::move(*child)};
}

WaitOutcome wait_child(JobChild& job, std::optional<Clock::time_point> deadline,
                       const run::CancelToken& cancel)
{
    if (cancel.is_cancelled()) {
        return {WaitOutcome::Kind::cancelled};
    }
    for (;;) {
        if (platform::interrupted()) {
            return {WaitOutcome::Kind::cancelled};
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            return {WaitOutcome::Kind::deadline_passed};
        }
        auto slice_end = now + wait_poll_interval;
        if (deadline) {
            slice_end = std::min(slice_end, *deadline);
        }
        auto exit = job.child.wait_until(slice_end);
        if (!exit) {
            return {WaitOutcome::Kind::wait_failed};
        }
        if (*exit) {
            return {WaitOutcome::Kind::exited, (*exit)->code, (*exit)->signal};
        }
        if (cancel.is_cancelled()) {
            return {WaitOutcome::Kind::cancelled};
        }
    }
}

LineWait next_stdout_line(JobChild& job, Clock::time_point deadline)
{
    auto read = job.child.read_line(platform::process::Stream::out, deadline);
    switch (read.status) {
        case platform::process::LineStatus::line:
            return {LineWait::Kind::line, std::move(read.line.bytes), read.line.at};
        case platform::process::LineStatus::timed_out:
            return {LineWait::Kind::timed_out};
        case platform::process::LineStatus::closed:
            break;
    }
    return {LineWait::Kind::closed};
}

bool drain_until(JobChild& job, Clock::time_point deadline)
{
    return job.child.wait_closed(deadline);
}

Captured kill_and_reap(JobChild job, bool kill)
{
    Child& child = job.child;
    if (kill || !drain_until(job, Clock::now() + exit_grace)) {
        child.kill();
        // The result does not matter: the job is gone either way.
        [[maybe_unused]] auto reaped = child.wait();
    }
    drain_until(job, Clock::now() + collect_after_kill);
    auto output = child.take_output();
    Captured captured;
    captured.stdout_output = std::move(output.out);
    captured.stderr_text = platform::text::into_utf8_lossy(std::move(output.err).take_text());
    captured.output_error = child.output_error();
    return captured;
}

std::string take_stdout_text(Captured& captured)
{
    return platform::text::into_utf8_lossy(std::move(captured.stdout_output).take_text());
}

}  // namespace tavrin_core::io::process
