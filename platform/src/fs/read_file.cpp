#include "fs/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "os/unique_fd.hpp"
#include "text/utf8.hpp"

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

namespace {

std::expected<std::string, OsError> as_text(std::expected<std::string, OsError> bytes)
{
    if (bytes && !text::is_valid_utf8(*bytes)) {
        return std::unexpected(OsError{EILSEQ, std::string(not_utf8_message)});
    }
    return bytes;
}

}  // namespace

std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path)
{
    return as_text(read_file(path));
}

std::expected<std::string, OsError> read_stdin_text()
{
    return as_text(read_all(STDIN_FILENO));
}

}  // namespace platform
