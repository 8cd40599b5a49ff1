#include "fs/user_dirs.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "os/account_files.hpp"
#include "os/env.hpp"

namespace platform::fs {
namespace {

// The variable's bytes as a path when it is set and not empty. Paths may
// hold any bytes, so they are not required to be UTF-8.
std::optional<std::filesystem::path> path_from_env(std::string_view name)
{
    auto value = env::var_os(name);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

// `first`, else `fallback`, else `HOME` joined with `below`.
std::optional<std::filesystem::path> user_dir(std::string_view first, std::string_view fallback,
                                              const std::filesystem::path& below)
{
    if (auto dir = path_from_env(first)) return dir;
    if (auto dir = path_from_env(fallback)) return dir;
    if (auto home = path_from_env("HOME")) return *home / below;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir()
{
    if (auto home = path_from_env("HOME")) return home;
    auto home = os::account_home(::getuid());
    if (!home) return std::nullopt;
    return std::filesystem::path(std::move(*home));
}

std::optional<std::filesystem::path> config_dir()
{
    return user_dir("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir()
{
    return user_dir("LOCALAPPDATA", "XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

}  // namespace platform::fs
