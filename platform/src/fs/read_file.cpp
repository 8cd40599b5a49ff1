/*
 * Reads files, standard input and open descriptors into memory with plain POSIX calls, turning
 * each failure into an `OsError`. Whole-content readers end in `read_all`, which borrows its
 * descriptor and never closes it; the line reader runs its own loop so that lines go out before
 * the end is reached. The regular-file readers pass a fresh descriptor through
 * `read_opened_regular`, which checks its type before a byte is read. The text variants put the
 * finished bytes through `as_text`.
 */
#include "fs/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
            // EINTR means that a signal came before any byte was transferred, so repeating the
            // read loses nothing.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        // Only a count of zero is the end; a short read is not. A file of 10000 bytes may come as
        // 8192, then 1808, then 0.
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

std::expected<void, OsError> read_file_lines(const std::filesystem::path& path,
                                             const std::function<bool(std::string_view line, bool ended)>& on_line)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(os_error(errno));
    }
    std::array<char, 64 * 1024> buffer{};
    std::string partial;  // the start of a line that a read cut
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (count == 0) {
            // A file that ends in a line feed leaves `partial` empty, so no extra empty line is
            // reported. The answer is ignored because nothing is left to stop.
            if (!partial.empty()) {
                (void)on_line(partial, false);
            }
            return {};
        }
        std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
        // With reads "ab\ncd" and "e\n", "ab" is handed on from the buffer, "cd" is kept in
        // `partial`, and the second read completes it to "cde".
        for (std::size_t feed = piece.find('\n'); feed != std::string_view::npos; feed = piece.find('\n')) {
            bool more = true;
            // A line that lies whole in the buffer is passed without a copy. The view is good only
            // during the call: the next read overwrites the buffer, and `partial` is cleared.
            if (partial.empty()) {
                more = on_line(piece.substr(0, feed), true);
            } else {
                partial.append(piece.substr(0, feed));
                more = on_line(partial, true);
                partial.clear();
            }
            // Stopping early counts as success, so the caller cannot tell it from the end of the
            // file by the result.
            if (!more) {
                return {};
            }
            piece.remove_prefix(feed + 1);
        }
        partial.append(piece);
    }
}

namespace {

// Why a file that is not a regular one is refused, naming what it is.
OsError not_regular(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return os_error(EISDIR);
    }
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return OsError{EINVAL, std::string("not a regular file (") + kind + ")"};
}

// Reads what `opened` (the result of an open) is when it is a regular file.
std::expected<std::string, OsError> read_opened_regular(int opened)
{
    // Takes ownership first, so that each return below closes the descriptor. The open's errno is
    // read here, so nothing that may change it can come between the open and this check.
    const UniqueFd fd(opened);
    if (!fd) {
        return std::unexpected(os_error(errno));
    }
    struct stat status {};
    // Asks the descriptor, not the path, so the file judged is the very one read.
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(not_regular(status.st_mode));
    }
    return read_all(fd.get());
}

std::expected<std::string, OsError> as_text(std::expected<std::string, OsError> bytes)
{
    // An earlier failure passes through unchanged; only bytes that were read are checked.
    if (bytes && !text::is_valid_utf8(*bytes)) {
        return std::unexpected(OsError{EILSEQ, std::string(not_utf8_message)});
    }
    return bytes;
}

}  // namespace

std::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path)
{
    // Looked at before it is opened, so that a FIFO is never waited on and a
    // device never opened; looked at again once open, in case the name now
    // leads elsewhere.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(not_regular(status.st_mode));
    }
    // Should the name lead to a FIFO by now, O_NONBLOCK keeps the open from waiting for a writer;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    return read_opened_regular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::expected<std::string, OsError> read_regular_file(const fs::OpenDir& dir, std::string_view name)
{
    // Opening without blocking is enough here: a FIFO opened for reading
    // that way does not wait, and is refused once open.
    return read_opened_regular(
        ::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<OsError> not_regular_file(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return not_regular(status.st_mode);
}

std::expected<std::string, OsError> read_regular_text_file(const std::filesystem::path& path)
{
    return as_text(read_regular_file(path));
}

std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path)
{
    return as_text(read_file(path));
}

std::expected<std::string, OsError> read_stdin_text()
{
    return as_text(read_all(STDIN_FILENO));
}

}  // namespace platform
