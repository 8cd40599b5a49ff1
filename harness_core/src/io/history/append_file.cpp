/*
 * Grows a history file through one descriptor opened in append mode, so that the kernel puts each
 * write at the file's current end. A caller checks for an unended last line before adding its own,
 * then picks between a write that continues until all bytes are down and one that must succeed in
 * a single call. The position afterwards tells where the caller's bytes ended. System call
 * failures come back as the system's error text.
 */
#include "io/history/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error.hpp"

namespace tavrin_core::io::history {

namespace {

HistoryIoError from_errno(int code)
{
    return HistoryIoError{platform::system_error_text(code)};
}

}  // namespace

std::expected<AppendFile, HistoryIoError> AppendFile::open(const std::filesystem::path& path)
{
    // Reading is needed as well as appending, because `ends_torn` looks at the last byte. The mode
    // applies only to a file created here; an existing one keeps its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(from_errno(errno));
    }
    return AppendFile(platform::UniqueFd(fd));
}

std::expected<bool, HistoryIoError> AppendFile::ends_torn() const
{
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        return std::unexpected(from_errno(errno));
    }
    // Without this return the read below would ask for offset -1.
    if (info.st_size == 0) {
        return false;
    }
    char last = 0;
    for (;;) {
        // `pread` leaves the file position alone, so `position` still tells where the last write
        // ended. With a size of 120 it reads the byte at offset 119.
        const ssize_t got = ::pread(fd_.get(), &last, 1, info.st_size - 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(from_errno(errno));
        }
        // A file cut shorter meanwhile has nothing torn to repair.
        return got == 1 && last != '\n';
    }
}

std::expected<void, HistoryIoError> AppendFile::write_whole(std::string_view bytes) const
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(from_errno(errno));
        }
        // Trying again after a write of nothing could loop forever.
        if (written == 0) {
            return std::unexpected(HistoryIoError{"failed to write whole buffer"});
        }
        // If 4 of 10 bytes were taken, the next turn writes the other 6. Another appender's bytes
        // can land between the two parts.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, HistoryIoError> AppendFile::write_once(std::string_view bytes) const
{
    for (;;) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(from_errno(errno));
        }
        // The bytes taken stay in the file. A second call for the rest could land behind another
        // appender's line, so a short write is an error.
        if (static_cast<std::size_t>(written) != bytes.size()) {
            return std::unexpected(HistoryIoError{"short write: " + std::to_string(written) + " of " +
                                                  std::to_string(bytes.size()) + " bytes of the pointer line"});
        }
        return {};
    }
}

std::expected<std::uint64_t, HistoryIoError> AppendFile::position() const
{
    // Moving by 0 from the current place only asks for it. Before this descriptor's first write
    // the answer is 0, whatever the file's length.
    const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (at < 0) {
        return std::unexpected(from_errno(errno));
    }
    return static_cast<std::uint64_t>(at);
}

}  // namespace tavrin_core::io::history
