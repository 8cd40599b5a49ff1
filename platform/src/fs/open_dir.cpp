/*
 * Lists, inspects and removes the entries of a held directory by single names relative to its
 * descriptor. Removing a tree recurses: each subfolder is opened, wrapped in an OpenDir of its
 * own, listed and emptied, and only then removed by name from its parent. Two directories count as
 * the same when device and inode numbers agree, and a link count of zero marks one that has been
 * removed.
 */
#include "fs/open_dir.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform::fs {

OpenDir::OpenDir(UniqueFd fd, std::filesystem::path path)
    : fd_(std::make_shared<const UniqueFd>(std::move(fd))), path_(std::move(path))
{
}

std::expected<std::vector<std::string>, OsError> OpenDir::entries() const
{
    // A listing of its own: a copy of our descriptor would share its read
    // position with every other listing of this directory.
    const int listed = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return std::unexpected(os_error(errno));
    }
    // A folder removed while held still opens, empty, but nothing can ever
    // be put into it again: it is gone.
    if (removed()) {
        ::close(listed);
        return std::unexpected(os_error(ENOENT));
    }
    // On success the stream owns `listed` and closedir closes it; on failure the descriptor is
    // still ours to close, with errno saved first because close may overwrite it.
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
        const int error = errno;
        ::close(listed);
        return std::unexpected(os_error(error));
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only a changed errno tells them
        // apart, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    const int error = errno;
    ::closedir(stream);
    // Names read before a failure are dropped: the caller gets a full listing or an error.
    if (error != 0) {
        return std::unexpected(os_error(error));
    }
    return names;
}

std::expected<struct stat, OsError> OpenDir::status(std::string_view name) const
{
    struct stat info {};
    if (::fstatat(fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_error(errno));
    }
    return info;
}

std::expected<void, OsError> OpenDir::remove(std::string_view name) const
{
    if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

namespace {

// Removes `name` in the folder `parent` as `OpenDir::remove_all` does.
std::expected<void, OsError> remove_tree(int parent, const std::string& name)
{
    // Files and links are gone after this one call, without being opened.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};
    }
    // Linux answers EISDIR when the name is a folder; only that leads on to the recursive part.
    if (errno != EISDIR) {
        return std::unexpected(os_error(errno));
    }
    // If a link replaces the folder after the call above, O_NOFOLLOW makes this open fail instead
    // of emptying the link's target.
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return errno == ENOENT ? std::expected<void, OsError>() : std::unexpected(os_error(errno));
    }
    const OpenDir held(std::move(folder), name);
    auto names = held.entries();
    if (!names) {
        // ENOENT here means the folder itself was removed by someone else after it was opened,
        // which is the result wanted.
        return names.error().code == ENOENT ? std::expected<void, OsError>() : std::unexpected(names.error());
    }
    // The first failure stops the walk, and what was removed before it stays removed. One
    // descriptor stays open per level, so depth is bounded by the descriptor limit as well as the
    // stack.
    for (const std::string& entry : *names) {
        if (auto removed = remove_tree(held.fd(), entry); !removed) {
            return removed;
        }
    }
    // Gone from `parent` meanwhile: it is left where it went, empty.
    struct stat emptied {};
    struct stat named {};
    if (::fstat(held.fd(), &emptied) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != emptied.st_dev || named.st_ino != emptied.st_ino) {
        return {};
    }
    // An entry added since the listing makes this fail with ENOTEMPTY, which is reported rather
    // than retried.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace

std::expected<void, OsError> OpenDir::remove_all(std::string_view name) const
{
    return remove_tree(fd(), std::string(name));
}

bool OpenDir::removed() const
{
    struct stat info {};
    return ::fstat(fd(), &info) == 0 && info.st_nlink == 0;
}

bool OpenDir::reached_by(const std::filesystem::path& path) const
{
    struct stat held {};
    struct stat named {};
    // An empty path is taken as the current directory, since stat would refuse an empty string.
    if (::fstat(fd(), &held) != 0 || ::stat(path.empty() ? "." : path.c_str(), &named) != 0) {
        return false;
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::filesystem::path OpenDir::descriptor_path() const
{
    return fmt::format("/proc/self/fd/{}", fd());
}

}  // namespace platform::fs
