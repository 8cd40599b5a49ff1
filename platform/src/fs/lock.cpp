/*
 * Takes exclusive flock locks and ties them to guards that unlock on destruction. A path, or a
 * name in a held folder, goes through one opener, and its result, descriptor or error, passes
 * straight to the locking step, which hands an open failure on unchanged. The waiting and the
 * trying form differ in one flag and in their answer to a lock already held: the first sleeps, the
 * second returns an empty optional, which is not an error.
 */
#include "fs/lock.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>

namespace platform::fs {
namespace {

std::expected<UniqueFd, OsError> open_lock_file(int dir_fd, const char* name)
{
    // Without O_TRUNC, opening leaves the content of an existing lock file alone, even while
    // another process holds the lock.
    const int fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return UniqueFd(fd);
}

}  // namespace

std::expected<FileLock, OsError> FileLock::lock(int fd)
{
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal handler can end the wait with EINTR before the lock is granted, so the wait
        // starts again.
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return FileLock(fd);
}

std::expected<std::optional<FileLock>, OsError> FileLock::try_lock(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<FileLock>();
        }
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return std::optional<FileLock>(FileLock(fd));
}

// The source is left with -1, which release() skips; otherwise its destructor would drop the lock
// just handed over.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    // Self-assignment would otherwise release the lock and then keep -1.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock()
{
    release();
}

void FileLock::release() noexcept
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        fd_ = -1;
    }
}

std::expected<LockedFile, OsError> LockedFile::open(const std::filesystem::path& path)
{
    return lock(open_lock_file(AT_FDCWD, path.c_str()));
}

std::expected<std::optional<LockedFile>, OsError> LockedFile::try_open(const std::filesystem::path& path)
{
    return try_lock(open_lock_file(AT_FDCWD, path.c_str()));
}

std::expected<LockedFile, OsError> LockedFile::open(const OpenDir& dir, std::string_view name)
{
    return lock(open_lock_file(dir.fd(), std::string(name).c_str()));
}

std::expected<std::optional<LockedFile>, OsError> LockedFile::try_open(const OpenDir& dir, std::string_view name)
{
    return try_lock(open_lock_file(dir.fd(), std::string(name).c_str()));
}

std::expected<LockedFile, OsError> LockedFile::lock(std::expected<UniqueFd, OsError> fd)
{
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto lock = FileLock::lock(fd->get());
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return LockedFile(std::move(*fd), std::move(*lock));
}

std::expected<std::optional<LockedFile>, OsError> LockedFile::try_lock(std::expected<UniqueFd, OsError> fd)
{
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto lock = FileLock::try_lock(fd->get());
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // Held elsewhere: the descriptor opened for this attempt goes with `fd`, and the holder's
    // lock, on its own open file description, is untouched.
    if (!*lock) {
        return std::optional<LockedFile>();
    }
    return std::optional<LockedFile>(LockedFile(std::move(*fd), std::move(**lock)));
}

}  // namespace platform::fs
