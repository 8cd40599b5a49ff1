#pragma once

// How a program is started, for the spawning code of this folder: the plan a
// new process follows until it has called exec, and the start itself. What
// runs in the new process shares memory with its starter until exec, so it
// makes async-signal-safe calls only, allocates nothing and is left
// uninstrumented by the sanitizers.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "os/error.hpp"
#include "os/unique_fd.hpp"
#include "process/command.hpp"

namespace platform::process {

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// that moving an end onto 0, 1 or 2 can never overwrite another.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
std::expected<Pipe, OsError> make_pipe();

// /dev/null opened with `access`, close-on-exec and above the standard
// descriptors.
std::expected<UniqueFd, OsError> open_null(int access);

// Code that runs in a process started by clone before exec (or in a keeper,
// which never execs) must not touch the sanitizers' bookkeeping: it is left
// uninstrumented and calls nothing instrumented of ours.
#define QUORVEL_PRE_EXEC __attribute__((no_sanitize("address", "undefined")))

// Everything the new process needs, prepared before it is started. It reads
// plain pointers only (the arrays they point into belong to a
// PreparedCommand).
struct ExecPlan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* const* candidates = nullptr;
    std::size_t candidate_count = 0;
    const char* cwd = nullptr;
    int stdin_fd = -1;  // -1: inherited
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The process that starts it: the new process gives up when its parent
    // is no longer that one.
    pid_t parent = 0;
    // No parent-death signal: the process outlives its starter. Either way
    // it starts in a session of its own, without a controlling terminal.
    bool detached = false;
    // SIGCHLD was ignored where the command was prepared; a keeper must take
    // it (an ignored SIGCHLD makes the kernel reap its children unseen), so
    // the program gets the ignoring back before exec.
    bool sigchld_ignored = false;
    // Set by the new process when a step before exec, or exec itself, fails;
    // read once the start has returned.
    int error = 0;
};

// The strings of a command and the pointer arrays into them, made before the
// start. Lives until the start has returned.
class PreparedCommand {
public:
    explicit PreparedCommand(const Command& command);
    PreparedCommand(const PreparedCommand&) = delete;
    PreparedCommand& operator=(const PreparedCommand&) = delete;

    // The plan for this command with the given standard streams (descriptors
    // above 2; -1 for input means the starter's own).
    ExecPlan plan(int stdin_fd, int stdout_fd, int stderr_fd) const;

private:
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<std::string> candidate_text_;
    std::string cwd_;
    bool has_cwd_ = false;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    std::vector<const char*> candidates_;
};

// The stack a started process runs on before exec (or a keeper for its
// life, which is as long as it must stay mapped): its starter's own is in
// use. Mapped per start, with a guard page
// below it. Its shadow memory is clean, so uninstrumented code running on
// it never meets what instrumented frames left behind.
class ExecStack {
public:
    static constexpr std::size_t size = 256 * 1024;
    static constexpr std::size_t guard = 4096;

    ExecStack();
    ExecStack(ExecStack&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
    ExecStack& operator=(ExecStack&&) = delete;
    ExecStack(const ExecStack&) = delete;
    ExecStack& operator=(const ExecStack&) = delete;
    ~ExecStack();

    bool mapped() const { return base_ != nullptr; }
    // Stacks grow down: the new process starts at the top.
    void* top() const { return base_ + guard + size; }

private:
    char* base_ = nullptr;
};

// Blocks every signal in the calling thread for its lifetime, so that no
// handler of ours runs in a process started meanwhile before it has reset
// them all.
class BlockedSignals {
public:
    BlockedSignals();
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
    ~BlockedSignals();

private:
    sigset_t previous_{};
};

// How a third party, sharing the memory, learns of a start as its starter
// does: the kernel writes the new process's id to `pid` as it starts, and
// sets `running` from -1 to 0, waking whoever waits on it (a futex), once
// the process has called exec or ended.
struct StartWatch {
    pid_t pid = 0;
    pid_t running = -1;
};

// Starts `plan` in a process that shares the caller's memory until it calls
// exec (clone with CLONE_VM and CLONE_VFORK, as posix_spawn does), running
// on the stack whose top is `stack_top` until then: nothing is copied, and
// the caller waits until the exec has happened. Gives the new process's id,
// or the negated error of the failed step or exec once the failed process
// has been reaped. With `watch`, the start is told there too. The caller
// blocks every signal first. Async-signal-safe.
QUORVEL_PRE_EXEC pid_t launch(ExecPlan& plan, void* stack_top, StartWatch* watch = nullptr) noexcept;

}  // namespace platform::process
