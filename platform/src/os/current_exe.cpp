/*
 * Reads the /proc/self/exe link with the non-throwing read_symlink overload, so a failure comes
 * back as an OsError.
 */
#include "os/current_exe.hpp"

#include <cerrno>
#include <system_error>

namespace platform {

std::expected<std::filesystem::path, OsError> current_exe()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(os_error(error.value()));
    }
    return path;
}

}  // namespace platform
