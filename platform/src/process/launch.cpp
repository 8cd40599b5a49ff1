#include "process/launch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/env.hpp"
#include "process/raw_syscall.hpp"

extern char** environ;

namespace platform::process {
namespace {

// The search path execvp falls back to when PATH is unset.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

using Environment = std::vector<std::pair<std::string, std::string>>;

// The child's environment when it differs from ours: the command's whole
// environment or ours, with the command's changes applied.
std::optional<Environment> child_environment(const Command& command)
{
    if (!command.env && command.env_set.empty() && command.env_remove.empty()) {
        return std::nullopt;
    }
    Environment entries;
    if (command.env) {
        entries.assign(command.env->begin(), command.env->end());
    } else {
        entries = env::all_vars_os();
    }
    for (const auto& [name, value] : command.env_set) {
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&name](const auto& entry) { return entry.first == name; });
        if (same != entries.end()) {
            same->second = value;
        } else {
            entries.emplace_back(name, value);
        }
    }
    for (const auto& name : command.env_remove) {
        std::erase_if(entries, [&name](const auto& entry) { return entry.first == name; });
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
    if (plan.sigchld_ignored) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, nullptr);
    }

    // A session of its own: a process group of its own, whose id is the
    // process's and which is what ends it, and no controlling terminal.
    // Detached, a Ctrl-C meant for us does not reach a process other
    // processes still use. Kept, a program that reaches for the terminal (a
    // prompt at /dev/tty, as sudo, ssh, git and pinentry make) fails at
    // once with ENXIO: in our session but outside its foreground group, the
    // kernel would stop it (SIGTTIN, SIGTTOU under `stty tostop`) and its
    // request would wait for ever.
    if (::setsid() < 0) {
        fail_before_exec(plan, errno);
    }
    if (!plan.detached) {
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

// Keeps a descriptor above the standard ones, so that moving a child's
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

}  // namespace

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

std::expected<UniqueFd, OsError> open_null(int access)
{
    const int fd = ::open("/dev/null", access | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return above_standard(UniqueFd(fd));
}

PreparedCommand::PreparedCommand(const Command& command)
{
    argv_text_.reserve(command.args.size() + 1);
    argv_text_.push_back(command.program);
    argv_text_.insert(argv_text_.end(), command.args.begin(), command.args.end());
    const std::optional<Environment> environment = child_environment(command);
    if (environment) {
        env_text_.reserve(environment->size());
        for (const auto& [name, value] : *environment) {
            env_text_.push_back(name + "=" + value);
        }
    }
    candidate_text_ = exec_candidates(command.program, environment);
    if (command.cwd) {
        cwd_ = command.cwd->string();
        has_cwd_ = true;
    }

    argv_.reserve(argv_text_.size() + 1);
    for (auto& arg : argv_text_) {
        argv_.push_back(arg.data());
    }
    argv_.push_back(nullptr);
    if (environment) {
        envp_.reserve(env_text_.size() + 1);
        for (auto& entry : env_text_) {
            envp_.push_back(entry.data());
        }
    } else {
        // A copy of the array, so that a variable set meanwhile by another
        // thread cannot move it away under the new process.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp_.push_back(*entry);
        }
    }
    envp_.push_back(nullptr);
    candidates_.reserve(candidate_text_.size());
    for (const auto& candidate : candidate_text_) {
        candidates_.push_back(candidate.c_str());
    }
}

ExecPlan PreparedCommand::plan(int stdin_fd, int stdout_fd, int stderr_fd) const
{
    ExecPlan plan;
    plan.argv = argv_.data();
    plan.envp = envp_.data();
    plan.candidates = candidates_.data();
    plan.candidate_count = candidates_.size();
    plan.cwd = has_cwd_ ? cwd_.c_str() : nullptr;
    plan.stdin_fd = stdin_fd;
    plan.stdout_fd = stdout_fd;
    plan.stderr_fd = stderr_fd;
    plan.parent = ::getpid();
    return plan;
}

ExecStack::ExecStack()
{
    void* mapped = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                          -1, 0);
    if (mapped == MAP_FAILED) {
        return;
    }
    if (::mprotect(mapped, guard, PROT_NONE) != 0) {
        ::munmap(mapped, size + guard);
        return;
    }
    base_ = static_cast<char*>(mapped);
}

ExecStack::~ExecStack()
{
    if (base_ != nullptr) {
        ::munmap(base_, size + guard);
    }
}

BlockedSignals::BlockedSignals()
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
}

BlockedSignals::~BlockedSignals()
{
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

pid_t launch(ExecPlan& plan, void* stack_top, StartWatch* watch) noexcept
{
    const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (watch != nullptr ? CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID : 0);
    const pid_t pid = ::clone(exec_in_child, stack_top, flags, &plan, watch != nullptr ? &watch->pid : nullptr,
                              nullptr, watch != nullptr ? &watch->running : nullptr);
    if (pid < 0) {
        return -errno;
    }
    if (const int exec_error = __atomic_load_n(&plan.error, __ATOMIC_RELAXED); exec_error != 0) {
        raw::reap(pid);
        return -exec_error;
    }
    return pid;
}

}  // namespace platform::process
