#include "process/child.hpp"
#include "process/detached.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/env.hpp"
#include "os/signals.hpp"
#include "os/unique_fd.hpp"
#include "process/descendants.hpp"
#include "process/live_groups.hpp"

extern char** environ;

namespace platform::process {
namespace {

constexpr std::size_t chunk_size = 64 * 1024;

// The search path execvp falls back to when PATH is unset.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Keeps a descriptor above the standard ones, so that moving the child's
// pipe ends onto 0, 1 and 2 can never overwrite one of them.
std::expected<UniqueFd, OsError> above_standard(UniqueFd fd)
{
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return std::unexpected(os_error(errno));
    }
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, OsError> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(os_error(errno));
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto read = above_standard(std::move(read_end));
    if (!read) {
        return std::unexpected(read.error());
    }
    auto write = above_standard(std::move(write_end));
    if (!write) {
        return std::unexpected(write.error());
    }
    return Pipe{std::move(*read), std::move(*write)};
}

std::expected<UniqueFd, OsError> open_null(int access = O_RDONLY)
{
    const int fd = ::open("/dev/null", access | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return above_standard(UniqueFd(fd));
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// The child's environment when it differs from ours: the command's whole
// environment or ours, with the command's changes applied, and the lineage
// mark of this process (descendants.hpp) when it adopts its orphans.
std::optional<Environment> child_environment(const Command& command)
{
    const std::string_view lineage = lineage_value();
    if (!command.env && command.env_set.empty() && command.env_remove.empty() && lineage.empty()) {
        return std::nullopt;
    }
    Environment entries;
    if (command.env) {
        entries.assign(command.env->begin(), command.env->end());
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string_view::npos) {
                entries.emplace_back(text.substr(0, equals), text.substr(equals + 1));
            }
        }
    }
    const auto set = [&entries](std::string_view name, std::string_view value) {
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [name](const auto& entry) { return entry.first == name; });
        if (same != entries.end()) {
            same->second = value;
        } else {
            entries.emplace_back(name, value);
        }
    };
    for (const auto& [name, value] : command.env_set) {
        set(name, value);
    }
    for (const auto& name : command.env_remove) {
        std::erase_if(entries, [&name](const auto& entry) { return entry.first == name; });
    }
    // Whatever the command asks: without the mark, a descendant that
    // escapes its group could never be told from a stranger, so never ended.
    if (!lineage.empty()) {
        set(lineage_variable, lineage);
    }
    return entries;
}

// The paths execve is tried on, in order: the program itself when it holds a
// slash, else the program in each directory of the search path.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<Environment>& environment)
{
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    std::optional<std::string> search;
    if (environment) {
        const auto path = std::find_if(environment->begin(), environment->end(),
                                       [](const auto& entry) { return entry.first == "PATH"; });
        if (path != environment->end()) {
            search = path->second;
        }
    }
    if (!search) {
        search = env::var_os("PATH");
    }
    const std::string_view path = search ? std::string_view(*search) : default_search_path;

    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        // An empty entry stands for the current directory.
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == path.size()) {
            break;
        }
        start = end + 1;
    }
    return candidates;
}

// Everything the new process needs, prepared before it is started: it
// shares our memory until it has called exec, so it may only make
// async-signal-safe calls that allocate nothing, and it reads plain
// pointers only (the arrays they point into belong to the caller).
struct ExecPlan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* const* candidates = nullptr;
    std::size_t candidate_count = 0;
    const char* cwd = nullptr;
    int stdin_fd = -1;  // -1: inherited
    int stdout_fd = -1;
    int stderr_fd = -1;
    pid_t parent = 0;
    // A session of its own and no parent-death signal: the process outlives us.
    bool detached = false;
    // Set by the new process when a step before exec, or exec itself, fails;
    // read once the start has returned.
    int error = 0;
};

// The code the new process runs may not touch the sanitizers' bookkeeping
// (it shares our memory, stack shadow included, until exec), so it is left
// uninstrumented and calls nothing of ours.
#define QUORVEL_PRE_EXEC __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] QUORVEL_PRE_EXEC void fail_before_exec(ExecPlan& plan, int error)
{
    __atomic_store_n(&plan.error, error != 0 ? error : EIO, __ATOMIC_RELAXED);
    ::_exit(127);
}

// Exec refuses a folder with EACCES, as it refuses a file without its
// execute bit; but a folder has that bit already, so it is told apart
// (as EISDIR) to keep the user from being sent to `chmod +x` it.
QUORVEL_PRE_EXEC bool is_folder(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Runs in the new process, with every signal blocked.
QUORVEL_PRE_EXEC int exec_in_child(void* argument)
{
    ExecPlan& plan = *static_cast<ExecPlan*>(argument);

    // Our handlers must never run here: they would run on our memory. Reset
    // each one, and the signals we ignore for ourselves, to the default;
    // signals others chose to ignore (as `nohup` does) stay ignored.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) {
            continue;
        }
        const bool ours = signal == SIGPIPE || signal == SIGXFSZ;
        if (ours || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigemptyset(&default_action.sa_mask);
            ::sigaction(signal, &default_action, nullptr);
        }
    }

    if (plan.detached) {
        // A new session also leaves our terminal, so a Ctrl-C meant for us
        // does not reach a process other processes still use.
        if (::setsid() < 0) {
            fail_before_exec(plan, errno);
        }
    } else {
        if (::setpgid(0, 0) != 0) {
            fail_before_exec(plan, errno);
        }
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail_before_exec(plan, errno);
        }
        if (::getppid() != plan.parent) {
            fail_before_exec(plan, ESRCH);  // the parent is already gone
        }
    }

    if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, STDIN_FILENO) < 0) {
        fail_before_exec(plan, errno);
    }
    if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
        fail_before_exec(plan, errno);
    }
    // Descriptors some library opened without close-on-exec must not leak
    // into the program; failing to mark them is not worth refusing the start.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
        fail_before_exec(plan, errno);
    }

    // The program starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Like execvp: the first refusal is remembered while later directories
    // are tried; an error other than "not there" stops the search.
    int error = ENOENT;
    int refused = 0;
    for (std::size_t i = 0; i < plan.candidate_count; ++i) {
        ::execve(plan.candidates[i], plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) {
            if (refused == 0) {
                refused = is_folder(plan.candidates[i]) ? EISDIR : EACCES;
            }
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV
                   && error != ETIMEDOUT) {
            break;
        }
    }
    const bool search_ended = error == EACCES || error == ENOENT || error == ENOTDIR;
    fail_before_exec(plan, refused != 0 && search_ended ? refused : error);
}

// The stack the new process runs on until exec: our own is in use by the
// thread that waits for it. Mapped per start, with a guard page below it.
class ExecStack {
public:
    static constexpr std::size_t size = 256 * 1024;
    static constexpr std::size_t guard = 4096;

    ExecStack()
    {
        void* mapped = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) {
            return;
        }
        if (::mprotect(mapped, guard, PROT_NONE) != 0) {
            ::munmap(mapped, size + guard);
            return;
        }
        base_ = static_cast<char*>(mapped);
    }
    ExecStack(const ExecStack&) = delete;
    ExecStack& operator=(const ExecStack&) = delete;
    ~ExecStack()
    {
        if (base_ != nullptr) {
            ::munmap(base_, size + guard);
        }
    }

    bool mapped() const { return base_ != nullptr; }
    // Stacks grow down: the new process starts at the top.
    void* top() const { return base_ + guard + size; }

private:
    char* base_ = nullptr;
};

// Blocks every signal in the calling thread for its lifetime, so that no
// handler runs in the new process before it has reset them all.
class BlockedSignals {
public:
    BlockedSignals()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
    ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

void signal_stop(const UniqueFd& wake)
{
    ::eventfd_write(wake.get(), 1);
}

Exit exit_from(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED) {
        Exit exit;
        exit.code = info.si_status;
        return exit;
    }
    Exit exit;
    exit.code = 128 + info.si_status;
    exit.signal = info.si_status;
    return exit;
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so a wait never ends just short of the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::string_view stream_name(Stream stream)
{
    return stream == Stream::out ? "standard output" : "standard error";
}

}  // namespace

struct StreamBuffer {
    explicit StreamBuffer(Stream which) : stream(which) {}

    Stream stream;
    StreamOutput output;
    std::size_t next = 0;  // the first byte read_line has not handed out
    std::optional<OsError> error;  // why the stream was cut short
};

struct Child::State {
    pid_t pid = -1;
    UniqueFd pidfd;  // absent when the kernel offers none: waiting then polls
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    UniqueFd stop_readers;  // eventfds that wake the threads to end them
    UniqueFd stop_writer;

    mutable std::mutex mutex;
    std::condition_variable changed;
    StreamBuffer out{Stream::out};
    StreamBuffer err{Stream::err};
    std::optional<OsError> stdin_error;
    bool stdin_closed = false;
    std::optional<Exit> exit;

    std::thread out_reader;
    std::thread err_reader;
    std::thread stdin_writer;

    ~State()
    {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
        }
        join_readers();
        signal_stop(stop_writer);
        if (stdin_writer.joinable()) {
            stdin_writer.join();
        }
        if (pid > 0) {
            const std::lock_guard hold(children_lock());
            forget_live_group(pid);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            note_child_reaped(pid);
        }
    }

    void join_readers()
    {
        signal_stop(stop_readers);
        if (out_reader.joinable()) {
            out_reader.join();
        }
        if (err_reader.joinable()) {
            err_reader.join();
        }
    }

    // Waits until `fd` is ready for `events`; false when `stop` was signalled.
    static bool wait_ready(int fd, short events, const UniqueFd& stop)
    {
        for (;;) {
            pollfd fds[2] = {{stop.get(), POLLIN, 0}, {fd, events, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            return (fds[0].revents & POLLIN) == 0;
        }
    }

    // Gives up on `buffer`: its bytes are dropped, it counts as ended, and
    // the child's group is killed, so a child that writes without end stops
    // and its request fails. The child is not reaped before the readers
    // are joined, so the group id cannot belong to anyone else yet. Call
    // with `mutex` held.
    void cut_short(StreamBuffer& buffer, int error)
    {
        buffer.output.discard();
        buffer.next = 0;
        try {
            buffer.error = error == EFBIG
                               ? OsError{EFBIG, fmt::format("{} exceeded the {} limit", stream_name(buffer.stream),
                                                            output_limit_text)}
                               : OsError{error, fmt::format("{} could not be kept: {}", stream_name(buffer.stream),
                                                            system_error_text(error))};
        } catch (const std::exception&) {
            buffer.error = OsError{error, {}};
        }
        changed.notify_all();
        ::kill(-pid, SIGKILL);
    }

    void read_stream(int fd, StreamBuffer& buffer)
    {
        std::string chunk;
        try {
            chunk.resize(chunk_size);
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(mutex);
            cut_short(buffer, ENOMEM);
            return;
        }
        // Once stopped, the reader still takes what the pipe holds: a child
        // that has ended wrote it before the stop, and on a busy machine the
        // stop can come before this thread got a core to read it. A writer
        // that goes on (a descendant outside the group) adds at most one
        // more pipe's worth.
        bool stopped = false;
        std::size_t left_after_stop = 0;
        for (;;) {
            if (!stopped && !wait_ready(fd, POLLIN, stop_readers)) {
                stopped = true;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
                left_after_stop = capacity > 0 ? static_cast<std::size_t>(capacity) : chunk_size;
            }
            const std::size_t wanted = stopped ? std::min(chunk.size(), left_after_stop) : chunk.size();
            if (wanted == 0) {
                break;
            }
            const ssize_t count = ::read(fd, chunk.data(), wanted);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN && !stopped) {
                continue;
            }
            if (count <= 0) {
                break;  // end of stream, nothing more after a stop, or a read error
            }
            if (stopped) {
                left_after_stop -= static_cast<std::size_t>(count);
            }
            const auto at = Clock::now();
            const std::string_view data(chunk.data(), static_cast<std::size_t>(count));
            const std::lock_guard lock(mutex);
            if (data.size() > output_limit - buffer.output.size()) {
                cut_short(buffer, EFBIG);
                return;
            }
            try {
                buffer.output.append(data, at);
            } catch (const std::bad_alloc&) {
                cut_short(buffer, ENOMEM);
                return;
            }
            if (data.find('\n') != std::string_view::npos) {
                changed.notify_all();
            }
        }
        const std::lock_guard lock(mutex);
        buffer.output.close(Clock::now());
        changed.notify_all();
    }

    // True when the child has ended (reaped or not) within `grace`.
    bool ends_within(std::chrono::milliseconds grace) const
    {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            siginfo_t info{};
            // WNOWAIT leaves the child to be reaped by whoever waits for it.
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == 0 && info.si_pid == pid) return true;
            if (rc < 0 && errno != EINTR) return true;  // already reaped
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void write_input(UniqueFd fd, const std::string& bytes)
    {
        write_all_input(fd, bytes);
        fd.reset();
        const std::lock_guard lock(mutex);
        stdin_closed = true;
        changed.notify_all();
    }

    void write_all_input(const UniqueFd& fd, const std::string& bytes)
    {
        // Non-blocking, so a child that stops reading cannot hold this thread
        // past the moment it is asked to stop.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) {
            ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count =
                ::write(fd.get(), bytes.data() + done, std::min(bytes.size() - done, chunk_size));
            if (count > 0) {
                done += static_cast<std::size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN) {
                if (!wait_ready(fd.get(), POLLOUT, stop_writer)) {
                    return;
                }
                continue;
            }
            const int error = count < 0 ? errno : EIO;
            {
                const std::lock_guard lock(mutex);
                stdin_error = os_error(error);
            }
            // A child that no longer takes its input is not left running on
            // half of it. Many programs close their input on the way out
            // (`head` does), so give the child a moment to end by itself
            // before its group is killed: its own exit status is kept then.
            // The moment is generous because a loaded machine can take long
            // between a close and the exit. The child is not reaped before
            // this thread is joined, so the group id cannot belong to anyone
            // else yet.
            if (!ends_within(std::chrono::seconds(2))) {
                ::kill(-pid, SIGKILL);
            }
            return;
        }
    }
};

// The descriptors a child gets as its standard streams; -1 for input means
// ours.
struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

enum class Detach { no, yes };

// Starts `command` with `stdio` in a process that shares our memory until
// it calls exec (clone with CLONE_VM and CLONE_VFORK, as posix_spawn does):
// nothing of ours is copied, and this thread waits until the exec has
// happened. A failed exec (or a failed step before it) is reported with its
// OS error, and the failed process is reaped. Call with children_lock held.
std::expected<pid_t, OsError> start_process(const Command& command, Stdio stdio, Detach detach)
{
    // Strings first, then the pointer arrays into them, all before the start.
    std::vector<std::string> argv_text;
    argv_text.reserve(command.args.size() + 1);
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    const std::optional<Environment> environment = child_environment(command);
    std::vector<std::string> env_text;
    if (environment) {
        env_text.reserve(environment->size());
        for (const auto& [name, value] : *environment) {
            env_text.push_back(name + "=" + value);
        }
    }
    const std::vector<std::string> candidates = exec_candidates(command.program, environment);
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        envp.reserve(env_text.size() + 1);
        for (auto& entry : env_text) {
            envp.push_back(entry.data());
        }
    } else {
        // A copy of the array, so that a variable set meanwhile by another
        // thread cannot move it away under the new process.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    std::vector<const char*> candidate_paths;
    candidate_paths.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        candidate_paths.push_back(candidate.c_str());
    }

    ExecPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.candidates = candidate_paths.data();
    plan.candidate_count = candidate_paths.size();
    plan.cwd = command.cwd ? cwd.c_str() : nullptr;
    plan.stdin_fd = stdio.in;
    plan.stdout_fd = stdio.out;
    plan.stderr_fd = stdio.err;
    plan.parent = ::getpid();
    plan.detached = detach == Detach::yes;

    // Held until the new process is recorded. An ending process kills the
    // recorded groups only once every hold is released, so the new group is
    // among them; and one that has begun ending starts nothing more, which
    // would only outlive it.
    const SignalHold hold;
    if (!hold.taken()) {
        return std::unexpected(os_error(ECANCELED));
    }
    const ExecStack stack;
    if (!stack.mapped()) {
        return std::unexpected(os_error(errno));
    }
    pid_t pid = -1;
    int start_error = 0;
    {
        const BlockedSignals blocked;
        pid = ::clone(exec_in_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        start_error = errno;
    }
    if (pid < 0) {
        return std::unexpected(os_error(start_error));
    }
    if (const int exec_error = __atomic_load_n(&plan.error, __ATOMIC_RELAXED); exec_error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(exec_error));
    }
    // Recorded at once, so a fatal signal from here on ends the group too;
    // a detached process is meant to outlive us and is left alone.
    if (detach == Detach::no) {
        record_live_group(pid);
    } else {
        record_detached(pid);
    }
    return pid;
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, OsError> Child::spawn(const Command& command)
{
    if (command.program.empty()) {
        return std::unexpected(os_error(ENOENT));
    }
    ignore_sigpipe();

    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return std::unexpected(err_pipe.error());
    }
    UniqueFd child_stdin;
    UniqueFd parent_stdin;
    if (command.stdin_mode == StdinMode::piped) {
        auto in_pipe = make_pipe();
        if (!in_pipe) {
            return std::unexpected(in_pipe.error());
        }
        child_stdin = std::move(in_pipe->read);
        parent_stdin = std::move(in_pipe->write);
    } else if (command.stdin_mode == StdinMode::null) {
        auto null = open_null();
        if (!null) {
            return std::unexpected(null.error());
        }
        child_stdin = std::move(*null);
    }

    // Made first: once the process runs, only the state's end reaps it.
    auto state = std::make_unique<State>();
    {
        const std::lock_guard hold(children_lock());
        note_child_starting();
        auto pid = start_process(command, Stdio{child_stdin.get(), out_pipe->write.get(), err_pipe->write.get()},
                                 Detach::no);
        if (!pid) {
            return std::unexpected(pid.error());
        }
        note_child_started();
        state->pid = *pid;
    }
    child_stdin.reset();
    out_pipe->write.reset();
    err_pipe->write.reset();

    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0)));
    state->stdin_fd = std::move(parent_stdin);
    state->stdin_closed = !state->stdin_fd;
    state->stdout_fd = std::move(out_pipe->read);
    state->stderr_fd = std::move(err_pipe->read);
    state->stop_readers.reset(::eventfd(0, EFD_CLOEXEC));
    state->stop_writer.reset(::eventfd(0, EFD_CLOEXEC));
    if (!state->stop_readers || !state->stop_writer) {
        return std::unexpected(os_error(errno));  // the state's end kills and reaps
    }

    State& shared = *state;
    Child child(std::move(state));
    try {
        shared.out_reader =
            std::thread([&shared] { shared.read_stream(shared.stdout_fd.get(), shared.out); });
        shared.err_reader =
            std::thread([&shared] { shared.read_stream(shared.stderr_fd.get(), shared.err); });
    } catch (const std::system_error& error) {
        return std::unexpected(os_error(error.code().value()));
    }
    return child;
}

pid_t Child::pid() const
{
    return state_->pid;
}

void Child::write_stdin(std::string bytes)
{
    State& shared = *state_;
    if (!shared.stdin_fd) {
        return;
    }
    if (bytes.empty()) {
        close_stdin();
        return;
    }
    try {
        shared.stdin_writer = std::thread(
            [&shared, fd = std::move(shared.stdin_fd), bytes = std::move(bytes)]() mutable {
                shared.write_input(std::move(fd), bytes);
            });
    } catch (const std::system_error& error) {
        // Without a writer the child would wait for input forever.
        const std::lock_guard lock(shared.mutex);
        shared.stdin_error = os_error(error.code().value());
        shared.stdin_closed = true;
        shared.changed.notify_all();
        ::kill(-shared.pid, SIGKILL);
    }
}

void Child::close_stdin()
{
    State& shared = *state_;
    if (shared.stdin_writer.joinable()) {
        return;  // the writer closes it when done
    }
    shared.stdin_fd.reset();
    const std::lock_guard lock(shared.mutex);
    shared.stdin_closed = true;
    shared.changed.notify_all();
}

std::optional<UniqueFd> Child::take_stdin()
{
    State& shared = *state_;
    if (shared.stdin_writer.joinable() || !shared.stdin_fd) {
        return std::nullopt;
    }
    UniqueFd taken = std::move(shared.stdin_fd);
    const std::lock_guard lock(shared.mutex);
    shared.stdin_closed = true;
    shared.changed.notify_all();
    return taken;
}

std::optional<OsError> Child::stdin_error() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->stdin_error;
}

bool Child::wait_stdin(Clock::time_point deadline)
{
    State& shared = *state_;
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_until(lock, deadline, [&shared] { return shared.stdin_closed; });
}

LineRead Child::read_line(Stream stream, std::optional<Clock::time_point> deadline)
{
    State& shared = *state_;
    StreamBuffer& buffer = stream == Stream::out ? shared.out : shared.err;
    std::unique_lock lock(shared.mutex);
    const auto ready = [&buffer] {
        return buffer.next < buffer.output.complete_size() || buffer.output.closed();
    };
    if (deadline) {
        if (!shared.changed.wait_until(lock, *deadline, ready)) {
            return LineRead{LineStatus::timed_out, {}};
        }
    } else {
        shared.changed.wait(lock, ready);
    }
    const auto line = buffer.output.line_at(buffer.next);
    if (!line) {
        return LineRead{LineStatus::closed, {}};
    }
    try {
        LineRead read{LineStatus::line, Line{std::string(line->bytes), line->at}};
        buffer.next += line->bytes.size();
        return read;
    } catch (const std::bad_alloc&) {
        shared.cut_short(buffer, ENOMEM);
        return LineRead{LineStatus::closed, {}};
    }
}

bool Child::wait_closed(Clock::time_point deadline)
{
    State& shared = *state_;
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_until(lock, deadline,
                                     [&shared] { return shared.out.output.closed() && shared.err.output.closed(); });
}

std::expected<Exit, OsError> Child::wait()
{
    auto exit = wait_for(std::nullopt);
    if (!exit) {
        return std::unexpected(exit.error());
    }
    return **exit;
}

std::expected<std::optional<Exit>, OsError> Child::wait_until(Clock::time_point deadline)
{
    return wait_for(deadline);
}

std::expected<std::optional<Exit>, OsError> Child::try_wait()
{
    return wait_for(Clock::now());
}

std::expected<std::optional<Exit>, OsError> Child::wait_for(std::optional<Clock::time_point> deadline)
{
    State& shared = *state_;
    for (;;) {
        if (shared.exit) {
            return shared.exit;
        }
        // WNOWAIT leaves the child a zombie until the handle goes, so its
        // process group id stays reserved and kill() can never hit a
        // stranger that was given the same number.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(shared.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (info.si_pid == shared.pid) {
            shared.exit = exit_from(info);
            continue;
        }
        if (deadline && Clock::now() >= *deadline) {
            return std::optional<Exit>();
        }
        if (shared.pidfd) {
            pollfd exited{shared.pidfd.get(), POLLIN, 0};
            ::poll(&exited, 1, poll_timeout_ms(deadline));
        } else {
            auto slice = std::chrono::milliseconds(10);
            if (deadline) {
                slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                            *deadline - Clock::now()));
            }
            std::this_thread::sleep_for(slice);
        }
    }
}

void Child::kill()
{
    ::kill(-state_->pid, SIGKILL);
}

std::optional<OsError> Child::output_error() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->out.error ? state_->out.error : state_->err.error;
}

Captured Child::take_output()
{
    State& shared = *state_;
    shared.join_readers();
    const std::lock_guard lock(shared.mutex);
    Captured captured{std::move(shared.out.output), std::move(shared.err.output)};
    for (StreamBuffer* buffer : {&shared.out, &shared.err}) {
        buffer->output.discard();
        buffer->next = 0;
    }
    return captured;
}

std::expected<pid_t, OsError> spawn_detached(const Command& command)
{
    if (command.program.empty()) {
        return std::unexpected(os_error(ENOENT));
    }
    auto null = open_null(O_RDWR);
    if (!null) {
        return std::unexpected(null.error());
    }
    const std::lock_guard hold(children_lock());
    return start_process(command, Stdio{null->get(), null->get(), null->get()}, Detach::yes);
}

}  // namespace platform::process
