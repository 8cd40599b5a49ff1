#include "os/standard_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::expected<void, OsError> open_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // Not close-on-exec: like any standard stream, it is there for the
        // programs this one starts as well. With every lower number open,
        // the lowest free one is `fd` itself.
        const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0) {
            return std::unexpected(os_error(errno));
        }
        if (opened != fd) {
            // Another thread took the number meanwhile: it is open now.
            ::close(opened);
        }
    }
    return {};
}

}  // namespace platform
