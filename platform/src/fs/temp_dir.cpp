#include "fs/temp_dir.hpp"

#include <string>

#include <unistd.h>

#include "fs/private_dir.hpp"
#include "os/env.hpp"

namespace platform::fs {

std::filesystem::path system_temp_dir()
{
    if (auto dir = env::var_os("TMPDIR"); dir && !dir->empty()) {
        return std::filesystem::path(*dir);
    }
    return "/tmp";
}

std::filesystem::path private_temp_dir_path()
{
    return system_temp_dir() / ("quorvel-" + std::to_string(::geteuid()));
}

std::expected<std::filesystem::path, OsError> private_temp_dir()
{
    std::filesystem::path dir = private_temp_dir_path();
    if (auto secured = secure_private_directory(dir); !secured) {
        return std::unexpected(secured.error());
    }
    return dir;
}

}  // namespace platform::fs
