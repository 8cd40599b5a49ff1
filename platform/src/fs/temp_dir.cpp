#include "fs/temp_dir.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/private_dir.hpp"
#include "os/env.hpp"
#include "uuid/random.hpp"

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

std::expected<OpenDir, OsError> make_private_temp_folder(std::string_view prefix)
{
    auto temp = private_temp_dir();
    if (!temp) {
        return std::unexpected(std::move(temp.error()));
    }
    auto parent = open_private_dir(*temp, {}, IfMissing::fail);
    if (!parent) {
        return std::unexpected(std::move(parent.error()));
    }
    // A name that is taken (left by a process of the same id that died) is
    // never reused: whatever it holds is not ours to trust.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::array<std::byte, 8> bytes{};
        uuid::fill_random(bytes);
        unsigned long long random = 0;
        std::memcpy(&random, bytes.data(), sizeof random);
        const std::string name = fmt::format("{}-{}-{:016x}", prefix, ::getpid(), random);
        if (::mkdirat(parent->fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        UniqueFd dir(::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // mkdir's mode passes through the umask, which may narrow it below
        // what we need ourselves.
        if (dir.get() < 0 || ::fchmod(dir.get(), 0700) != 0) {
            const int error = errno;
            (void)::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR);
            return std::unexpected(os_error(error));
        }
        return OpenDir(std::move(dir), *temp / name);
    }
    return std::unexpected(os_error(EEXIST));
}

}  // namespace platform::fs
