/*
 * Creates owner-only folders through the shared walk, then opens files for writing relative to the
 * held folder descriptor, so renaming the folder's path in between cannot redirect the open.
 */
#include "fs/private.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/walk.hpp"

namespace platform::fs {
namespace {

constexpr mode_t private_file_mode = 0600;

}  // namespace

std::expected<OpenDir, OsError> create_private_directories(const std::filesystem::path& dir)
{
    return open_walked_folder(dir, Missing::make_folders, AtEnd::judge);
}

std::expected<UniqueFd, OsError> open_private_file(const OpenDir& dir, std::string_view name, PrivateOpen how)
{
    // O_NOFOLLOW covers the last component alone, so `name` must be a single name without slashes.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    switch (how) {
    case PrivateOpen::append:
        flags |= O_APPEND;
        break;
    case PrivateOpen::truncate:
        flags |= O_TRUNC;
        break;
    // With O_CREAT, the existence check and the creation are one atomic step.
    case PrivateOpen::create_new:
        flags |= O_EXCL;
        break;
    }
    // The umask may narrow 0600 but never widen it, so no chmod is needed.
    const int fd = ::openat(dir.fd(), std::string(name).c_str(), flags, private_file_mode);
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return UniqueFd(fd);
}

}  // namespace platform::fs
