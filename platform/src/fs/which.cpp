/*
 * Resolves a program name to a runnable file. The one-argument overload feeds PATH to the other,
 * which expands `~` in each candidate and leaves testing it and making it absolute to `as_found`.
 * Nothing is cached, so every call asks the file system again.
 */
#include "fs/which.hpp"

#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/user_dirs.hpp"
#include "os/env.hpp"

namespace platform::fs {
namespace {

// `text` with a leading `~` or `~/` replaced by the home directory; `~user`
// forms and a missing home leave the text as it is.
std::filesystem::path expand_home(std::string_view text)
{
    if (text == "~" || text.starts_with("~/")) {
        if (auto home = home_dir()) {
            // Skips the slash too: "~/bin" leaves "bin", while "~" and "~/" leave nothing and give
            // the home itself.
            std::string rest(text.substr(text.size() > 1 ? 2 : 1));
            return rest.empty() ? *home : *home / rest;
        }
    }
    return std::filesystem::path(std::string(text));
}

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat info {};
    // Directories usually carry execute bits as well, so `access` alone would accept them; `stat`
    // follows links.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // `access` checks with the real uid, not the effective one.
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> as_found(const std::filesystem::path& candidate)
{
    if (!is_executable_file(candidate)) return std::nullopt;
    std::error_code error;
    auto absolute = std::filesystem::absolute(candidate, error);
    return error ? candidate : absolute;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view program,
                                                     std::string_view search_path)
{
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos || program == "~") {
        return as_found(expand_home(program));
    }
    while (true) {
        const std::size_t colon = search_path.find(':');
        // With no colon left, `npos` takes the whole remainder; "/a::/b" yields "/a", "", "/b".
        const std::string_view entry = search_path.substr(0, colon);
        if (!entry.empty()) {
            if (auto found = as_found(expand_home(entry) / std::string(program))) return found;
        }
        if (colon == std::string_view::npos) break;
        search_path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view program)
{
    const auto search_path = env::var_os("PATH");
    // An unset PATH acts as an empty list, so only names taken as paths can be found.
    return find_executable(program, search_path ? std::string_view(*search_path) : std::string_view());
}

}  // namespace platform::fs
