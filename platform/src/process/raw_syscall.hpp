#pragma once

// System calls made straight to the kernel, for a keeper: it shares this
// process's memory, thread-local storage included, with the thread that
// started it, which runs on meanwhile. The C library's wrappers would write
// that thread's errno and cancellation state; these touch nothing but their
// arguments, and give a failure as the negated error number.

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include "process/launch.hpp"

namespace platform::process::raw {

#if defined(__x86_64__)
QUORVEL_PRE_EXEC inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                  long f = 0) noexcept
{
    long result = 0;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
QUORVEL_PRE_EXEC inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                  long f = 0) noexcept
{
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#else
#error "the keeper makes its system calls itself: add this architecture's calling sequence"
#endif

template <class T>
QUORVEL_PRE_EXEC inline long arg(T* pointer) noexcept
{
    return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}

QUORVEL_PRE_EXEC inline long read(int fd, void* buffer, unsigned long size) noexcept
{
    return call(SYS_read, fd, arg(buffer), static_cast<long>(size));
}

QUORVEL_PRE_EXEC inline long write(int fd, const void* buffer, unsigned long size) noexcept
{
    return call(SYS_write, fd, arg(buffer), static_cast<long>(size));
}

QUORVEL_PRE_EXEC inline long open_read_only(const char* path) noexcept
{
    return call(SYS_openat, AT_FDCWD, arg(path), O_RDONLY | O_CLOEXEC);
}

QUORVEL_PRE_EXEC inline long close(int fd) noexcept
{
    return call(SYS_close, fd);
}

QUORVEL_PRE_EXEC inline long close_range(unsigned first, unsigned last) noexcept
{
    return call(SYS_close_range, first, last, 0);
}

QUORVEL_PRE_EXEC inline long kill(pid_t pid, int signal) noexcept
{
    return call(SYS_kill, pid, signal);
}

QUORVEL_PRE_EXEC inline long waitid(idtype_t type, id_t id, siginfo_t* info, int options) noexcept
{
    return call(SYS_waitid, type, static_cast<long>(id), arg(info), options, 0);
}

// Reaps `pid`, waiting for it.
QUORVEL_PRE_EXEC inline void reap(pid_t pid) noexcept
{
    while (call(SYS_wait4, pid, 0, 0, 0) == -EINTR) {
    }
}

// Waits until one of `fds` is ready or `timeout_ms` has passed (-1: no
// limit).
QUORVEL_PRE_EXEC inline long poll(struct pollfd* fds, unsigned long count, int timeout_ms) noexcept
{
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    return call(SYS_ppoll, arg(fds), static_cast<long>(count), timeout_ms < 0 ? 0 : arg(&timeout), 0, 8);
}

QUORVEL_PRE_EXEC inline long prctl(int option, unsigned long value) noexcept
{
    return call(SYS_prctl, option, static_cast<long>(value), 0, 0, 0);
}

// PR_SET_NAME: the name `ps`, `top` and `killall` know the caller by (at
// most 15 bytes are kept).
QUORVEL_PRE_EXEC inline long set_name(const char* name) noexcept
{
    return call(SYS_prctl, PR_SET_NAME, arg(name), 0, 0, 0);
}

QUORVEL_PRE_EXEC inline pid_t getpid() noexcept
{
    return static_cast<pid_t>(call(SYS_getpid));
}

QUORVEL_PRE_EXEC inline long setpgid(pid_t pid, pid_t group) noexcept
{
    return call(SYS_setpgid, pid, group);
}

// Milliseconds on the monotonic clock.
QUORVEL_PRE_EXEC inline long monotonic_ms() noexcept
{
    timespec now{};
    call(SYS_clock_gettime, CLOCK_MONOTONIC, arg(&now));
    return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The kernel's own layout of a signal's action, which the C library's
// `struct sigaction` is not.
struct KernelAction {
    void (*handler)(int) = SIG_DFL;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    std::uint64_t mask = 0;
};

QUORVEL_PRE_EXEC inline long sigaction(int signal, const KernelAction* action, KernelAction* previous) noexcept
{
    return call(SYS_rt_sigaction, signal, arg(action), arg(previous), sizeof(std::uint64_t));
}

// A descriptor that reads the signals of `mask` (bit N - 1 for signal N).
QUORVEL_PRE_EXEC inline long signalfd(std::uint64_t mask, int flags) noexcept
{
    return call(SYS_signalfd4, -1, arg(&mask), sizeof mask, flags);
}

// Waits while `*word` holds `expected`, until woken or `timeout_ms` has
// passed. A futex shared with the kernel's own wake at a child's exec or
// end (CLONE_CHILD_CLEARTID), so not a private one.
QUORVEL_PRE_EXEC inline long futex_wait(pid_t* word, pid_t expected, int timeout_ms) noexcept
{
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    return call(SYS_futex, arg(word), FUTEX_WAIT, expected, arg(&timeout), 0, 0);
}

QUORVEL_PRE_EXEC inline long futex_wake(pid_t* word) noexcept
{
    return call(SYS_futex, arg(word), FUTEX_WAKE, 1, 0, 0, 0);
}

[[noreturn]] QUORVEL_PRE_EXEC inline void exit(int code) noexcept
{
    for (;;) {
        call(SYS_exit_group, code);
    }
}

}  // namespace platform::process::raw
