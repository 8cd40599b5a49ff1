#include "process/identity.hpp"

#include <algorithm>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

#include "fs/read_file.hpp"

namespace platform::process {
namespace {

// The field of /proc/<pid>/stat after the command name that holds the start
// time in clock ticks since boot (field 22 of the whole line).
constexpr std::size_t start_time_field = 19;

const std::optional<std::string>& boot_id()
{
    static const std::optional<std::string> id = []() -> std::optional<std::string> {
        auto text = read_file("/proc/sys/kernel/random/boot_id");
        if (!text) {
            return std::nullopt;
        }
        std::string id;
        for (const char c : *text) {
            if (c != '\n' && c != '-') {
                id += c;
            }
        }
        if (id.empty()) {
            return std::nullopt;
        }
        return id;
    }();
    return id;
}

// Whether a process that has ended, but is not yet reaped, still has an
// identity.
enum class Ended { counts_as_gone, keeps_identity };

std::optional<std::string> identity_of(pid_t pid, Ended ended)
{
    if (pid <= 0 || !boot_id()) {
        return std::nullopt;
    }
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // The command name sits in parentheses and may hold anything, spaces and
    // parentheses included; the fields after it start past its last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::size_t field = 0;
    std::string_view start;
    std::string_view state;
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        if (field == 0) {
            state = word;
        } else if (field == start_time_field) {
            start = word;
            break;
        }
        rest.remove_prefix(end);
        ++field;
    }
    if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    if (ended == Ended::counts_as_gone && (state == "Z" || state == "X" || state == "x")) {
        return std::nullopt;
    }
    return std::string(start) + "@" + *boot_id();
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid)
{
    return identity_of(pid, Ended::counts_as_gone);
}

std::optional<std::string> child_identity(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    // Only a child that has not been reaped holds its id: the id of another
    // process that has ended may already name a newer one.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::nullopt;
    }
    return identity_of(pid, Ended::keeps_identity);
}

pid_t current_pid()
{
    return ::getpid();
}

}  // namespace platform::process
