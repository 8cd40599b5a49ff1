#include "fs/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "os/unique_fd.hpp"

namespace platform {

std::expected<std::string, OsError> read_all(int fd)
{
    std::string content;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (count == 0) {
            return content;
        }
        content.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(os_error(errno));
    }
    return read_all(fd.get());
}

}  // namespace platform
