#include "os/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept
{
    // A failed close still releases the descriptor on Linux, so it is never
    // retried: a retry could close a descriptor another thread just opened.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (written == 0) {
            return std::unexpected(os_error(EIO));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace platform
