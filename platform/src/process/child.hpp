#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "os/error.hpp"
#include "os/unique_fd.hpp"
#include "process/command.hpp"
#include "process/stream_output.hpp"

namespace platform::process {

// One piece of output cut at a line feed (kept), or the bytes left after the
// last line feed when the stream ended; `at` is when it was cut.
struct Line {
    std::string bytes;
    Clock::time_point at;
};

enum class Stream { out, err };

enum class LineStatus {
    line,       // `line` holds the next line
    timed_out,  // the deadline passed with no new line
    closed,     // the stream has ended and every line was handed out
};

struct LineRead {
    LineStatus status = LineStatus::closed;
    Line line{};
};

// Everything both output streams delivered.
struct Captured {
    StreamOutput out;
    StreamOutput err;
};

// A started child process in a session and process group of its own,
// without a controlling terminal, under a keeper of its own (jobs.hpp),
// with its standard output and error piped and drained continuously by two
// threads, so the child never blocks on a full pipe.
// Each stream is kept up to `output_limit` bytes: a child that writes more
// to one of them is ended, that stream ends, and output_error() says why.
//
// Ending: the child's job is its process group and everything the child
// left behind, however it detached. It is ended when the child ends, by
// kill(), when the handle is destroyed (which waits until it is gone), and
// when this process ends: on a fatal signal, or in any other way, since the
// keeper learns that this process has gone. So no process of the job
// outlives the handle, whichever thread started the child, but what the
// keeper lets go (let_go.hpp): a process it may not signal, or one still
// there a grace after its SIGKILL. That process no longer holds the
// outputs open either: once the keeper has exited, both streams end with
// what their pipes hold.
//
// One thread owns a Child; its calls are not meant to run concurrently.
class Child {
public:
    // Starts `command`. Fails with the OS error of the failed step (a
    // missing program gives ENOENT, one that may not be executed EACCES, a
    // folder EISDIR, a working directory that cannot be entered its chdir
    // error; ECANCELED once this process has begun ending on a signal);
    // nothing is left running then.
    static std::expected<Child, OsError> spawn(const Command& command);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // The child's process id, which is also its process group id (its
    // keeper's is never shown).
    pid_t pid() const;

    // Writes `bytes` to the child's standard input from a thread of its own,
    // then closes it. When the writing fails (the child stopped reading), the
    // error is kept for stdin_error() and the child's job is ended. Only
    // the first call of write_stdin or close_stdin has an effect, and only
    // with StdinMode::piped.
    void write_stdin(std::string bytes);

    // Closes the child's standard input without writing anything.
    void close_stdin();

    // Hands the writing end of the child's standard input to the caller, for
    // a conversation written a line at a time; the child reads the end of
    // its input once the caller closes it. Nothing when there is none (not
    // piped, or write_stdin or close_stdin came first). Afterwards this
    // Child counts its input as closed.
    std::optional<UniqueFd> take_stdin();

    // The error that stopped the writing of standard input, once there was one.
    std::optional<OsError> stdin_error() const;

    // Waits until standard input is closed (written whole, failed, or never
    // written) or `deadline` passes; true when it is closed, and then
    // stdin_error() is final.
    bool wait_stdin(Clock::time_point deadline);

    // The next line of `stream` not handed out before, waiting until one
    // arrives, the stream ends, or `deadline` passes (no deadline: no limit).
    LineRead read_line(Stream stream, std::optional<Clock::time_point> deadline = std::nullopt);

    // Waits until both output streams have ended or `deadline` passes;
    // true when both have ended.
    bool wait_closed(Clock::time_point deadline);

    // Waits for the child to end. Fails when the OS cannot wait on it.
    std::expected<Exit, OsError> wait();

    // Waits for the child to end until `deadline`; nullopt when it is still
    // running then. Fails when the OS cannot wait on it.
    std::expected<std::optional<Exit>, OsError> wait_until(Clock::time_point deadline);

    // Whether the child has ended, without waiting.
    std::expected<std::optional<Exit>, OsError> try_wait();

    // Ends the child's job: SIGKILL for its group and for everything the
    // child left behind. Returns at once; wait() then gives the child's end.
    void kill();

    // Why an output stream was cut short, once one was: it went past
    // `output_limit` (EFBIG, with a message naming the stream and the
    // limit), or memory ran out while keeping it (ENOMEM). The child's job
    // was ended then, and that stream's bytes were dropped.
    std::optional<OsError> output_error() const;

    // Stops reading both outputs and returns everything they delivered,
    // lines handed out included. Call once, after the outputs have ended or
    // when what is still in flight no longer matters.
    Captured take_output();

private:
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::expected<std::optional<Exit>, OsError> wait_for(std::optional<Clock::time_point> deadline);

    std::unique_ptr<State> state_;
};

}  // namespace platform::process
