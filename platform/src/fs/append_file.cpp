/*
 * Opens files for appending inside a directory that is already open, and finds and cuts an
 * unfinished last line. `ends_torn` is the cheap test, reading one byte; `torn_tail` searches
 * backward for the last line feed and gives the offset that `truncate` can cut to before the next
 * write. No method here takes a lock, and each is a separate step: a caller that checks, cuts and
 * then writes must keep other writers out for the whole sequence.
 */
#include "fs/append_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {
namespace {

// How much of the file's end is read at a time while looking for the last
// line feed; a torn tail is one record, seldom longer.
constexpr std::size_t backward_chunk = 64 * 1024;

// Reads up to `length` bytes at `offset`, repeating interrupted reads; a
// short count means the file ended.
std::expected<std::size_t, OsError> read_at(int fd, char* into, std::size_t length, std::uint64_t offset)
{
    // `pread` leaves the descriptor's own offset alone, so looking at the tail does not disturb
    // what `position` reports.
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(os_error(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

std::expected<AppendFile, OsError> AppendFile::open(const OpenDir& dir, std::string_view name)
{
    // The view need not end in a zero byte, so it is copied into a string that lives until the
    // call returns.
    return open_in(dir.fd(), std::string(name).c_str(), O_CREAT);
}

std::expected<AppendFile, OsError> AppendFile::open_existing(const OpenDir& dir, std::string_view name)
{
    return open_in(dir.fd(), std::string(name).c_str(), 0);
}

std::expected<AppendFile, OsError> AppendFile::open_in(int dir_fd, const char* name, int create)
{
    // `O_APPEND` makes each write land at the end of the file as it is at that moment, even if
    // another process has grown it. Read access is needed to look at the tail. `O_NOFOLLOW`
    // refuses a symbolic link under this name, and the mode 0600 counts only when the file is
    // created.
    const int fd = ::openat(dir_fd, name, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | create, 0600);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return AppendFile(UniqueFd(fd));
}

std::expected<std::uint64_t, OsError> AppendFile::size() const
{
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        return std::unexpected(os_error(errno));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::expected<FileState, OsError> AppendFile::state() const
{
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        return std::unexpected(os_error(errno));
    }
    // A link count of zero means the file was deleted while held open: writes would still succeed,
    // but no name leads to them.
    return FileState{static_cast<std::uint64_t>(info.st_size), info.st_nlink > 0};
}

std::expected<bool, OsError> AppendFile::ends_torn() const
{
    auto length = size();
    if (!length) {
        return std::unexpected(length.error());
    }
    // Without this, the offset of the last byte, length minus one, would wrap around.
    if (*length == 0) {
        return false;
    }
    char last = 0;
    auto got = read_at(fd_.get(), &last, 1, *length - 1);
    if (!got) {
        return std::unexpected(got.error());
    }
    // A file cut shorter meanwhile has nothing torn to repair.
    return *got == 1 && last != '\n';
}

std::expected<std::optional<TornTail>, OsError> AppendFile::torn_tail() const
{
    auto length = size();
    if (!length) {
        return std::unexpected(length.error());
    }
    const std::uint64_t end = *length;
    std::array<char, backward_chunk> chunk{};
    std::uint64_t window_end = end;
    while (window_end > 0) {
        // The window nearest the start may be shorter than a chunk. A file of 70,000 bytes with no
        // line feed is searched from 4,464 to 70,000 and then from 0 to 4,464.
        const std::uint64_t window_start = window_end - std::min<std::uint64_t>(window_end, chunk.size());
        const auto want = static_cast<std::size_t>(window_end - window_start);
        auto got = read_at(fd_.get(), chunk.data(), want, window_start);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got < want) {
            // Cut shorter while we looked: whoever did it owns the end now.
            return std::optional<TornTail>();
        }
        const auto found = std::find(std::make_reverse_iterator(chunk.data() + want),
                                      std::make_reverse_iterator(chunk.data()), '\n');
        if (found != std::make_reverse_iterator(chunk.data())) {
            // The base of a reverse iterator points one past the byte it found, so this is where
            // the tail begins. For `x\ny` it is 2, and with an end of 3 the tail is one byte long.
            const std::uint64_t after = window_start + static_cast<std::uint64_t>(found.base() - chunk.data());
            if (after == end) {
                return std::optional<TornTail>();
            }
            return std::optional<TornTail>(TornTail{after, end - after});
        }
        window_end = window_start;
    }
    if (end == 0) {
        return std::optional<TornTail>();
    }
    // No line feed anywhere: the whole file is one unfinished line.
    return std::optional<TornTail>(TornTail{0, end});
}

std::expected<void, OsError> AppendFile::truncate(std::uint64_t length) const
{
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

std::expected<void, OsError> AppendFile::write_whole(std::string_view bytes) const
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (written == 0) {
            return std::unexpected(OsError{0, "failed to write whole buffer"});
        }
        // A write may take only part of the bytes, so the loop goes on with the rest. If a later
        // round fails, what was already written stays in the file as a possible torn tail.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Repeats only interrupted calls; the count returned may be less than asked, and the caller has to
// deal with the rest.
std::expected<std::size_t, OsError> AppendFile::write_once(std::string_view bytes) const
{
    for (;;) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(os_error(errno));
        }
        return static_cast<std::size_t>(written);
    }
}

std::expected<std::uint64_t, OsError> AppendFile::position() const
{
    // After an append the offset stands at the end of the bytes just written, wherever other
    // writers had moved the end before; on a newly opened file it is 0.
    const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (at < 0) {
        return std::unexpected(os_error(errno));
    }
    return static_cast<std::uint64_t>(at);
}

}  // namespace platform::fs
