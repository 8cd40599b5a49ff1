#pragma once

// Helpers for tests whose subject is process-wide state (signal handlers,
// the interrupt flag): each case runs in a forked child and is judged by how
// that child ended.

#include <cerrno>
#include <csignal>
#include <functional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Waits for child `pid` and gives back its wait status.
inline int wait_status(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Forks, runs `body` in the child and ends it with what `body` returns; the
// parent gets the child's wait status. `body` may only make
// async-signal-safe calls: other threads of the test may hold locks.
inline int wait_status_of(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    return wait_status(pid);
}

// A child that does nothing but wait until it is ended, as another process
// that holds what this one held when it forked; killed and reaped when this
// goes, however the test ends.
class WaitingChild {
public:
    WaitingChild() : pid_(::fork())
    {
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~WaitingChild()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_status(pid_);
        }
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    // Its process id; -1 when it could not be started.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

inline ::testing::AssertionResult exited_with(int status, int code)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == code) {
        return ::testing::AssertionSuccess();
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    }
    return ::testing::AssertionFailure() << "exit code " << WEXITSTATUS(status) << ", expected " << code;
}

inline ::testing::AssertionResult ended_by(int status, int signal)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal) {
        return ::testing::AssertionSuccess();
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status) << ", expected " << signal;
    }
    return ::testing::AssertionFailure() << "exited with " << WEXITSTATUS(status) << ", expected signal " << signal;
}

// Reads one byte from `fd`, waiting at most 30 s; -1 when none came.
inline int read_byte(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) {
        return -1;
    }
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : -1;
}
