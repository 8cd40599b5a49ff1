#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// A directory held open, with the path it was opened by (for messages).
//
// What lies below it is reached relative to its descriptor, never through
// the path again: once a folder has been checked, a rename of it or of a
// folder above it, and whatever is then put in its place, changes nothing
// for its holders. Copies share the one descriptor, which stays open while
// any copy lives. Every member may be used from many threads at once.
class OpenDir {
public:
    // Takes `fd`, an open directory, which `path` named when it was opened.
    OpenDir(UniqueFd fd, std::filesystem::path path);

    int fd() const { return fd_->get(); }
    const std::filesystem::path& path() const { return path_; }

    // `path()`/`name`: how a file below is named in messages.
    std::filesystem::path shown(const std::filesystem::path& name) const { return path_ / name; }

    // The names of the entries, `.` and `..` left out, in no order. Fails
    // with the OS error, ENOENT when the directory has been removed.
    std::expected<std::vector<std::string>, OsError> entries() const;

    // The status of the entry `name`, a link not followed. Fails with the
    // OS error (ENOENT when there is none).
    std::expected<struct stat, OsError> status(std::string_view name) const;

    // Removes the entry `name` (not a folder). Fails with the OS error
    // (ENOENT when there is none).
    std::expected<void, OsError> remove(std::string_view name) const;

    // Removes the entry `name` and, when it is a folder, everything in it,
    // each folder held open while it is emptied and its entries removed
    // through it: a link is removed, never followed, and a folder renamed
    // away meanwhile is emptied where it went and left there. Nothing there
    // is no failure.
    // Fails with the first OS error.
    std::expected<void, OsError> remove_all(std::string_view name) const;

    // True when the directory has been removed since it was opened: it can
    // hold nothing any more. False when that cannot be told.
    bool removed() const;

    // True when `path`, links followed, leads to this very directory now.
    bool reached_by(const std::filesystem::path& path) const;

    // A path to this directory that goes through its descriptor: it leads
    // here in this process, and in a child between its start and its exec,
    // wherever the directory has been moved.
    std::filesystem::path descriptor_path() const;

private:
    std::shared_ptr<const UniqueFd> fd_;
    std::filesystem::path path_;
};

}  // namespace platform::fs
