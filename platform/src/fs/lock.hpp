#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// An exclusive lock over a whole open file, held until the guard goes. The
// lock belongs to the open file description: a second open of the same file,
// in this process or another, is refused while it is held.
class FileLock {
public:
    // Waits until the lock on `fd` is held. `fd` must stay open while the
    // guard lives. Fails with the OS error.
    static std::expected<FileLock, OsError> lock(int fd);

    // Takes the lock on `fd` if it is free; nullopt when someone holds it.
    static std::expected<std::optional<FileLock>, OsError> try_lock(int fd);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    void release() noexcept;
    int fd_ = -1;
};

// A lock file opened (created with mode 0600 when missing) and locked.
class LockedFile {
public:
    // Opens `path` and waits for its lock. Fails with the OS error.
    static std::expected<LockedFile, OsError> open(const std::filesystem::path& path);

    // Opens `path` and takes its lock if free; nullopt when someone holds it.
    static std::expected<std::optional<LockedFile>, OsError> try_open(const std::filesystem::path& path);

    // The two above for the file `name` in the open folder `dir`.
    static std::expected<LockedFile, OsError> open(const OpenDir& dir, std::string_view name);
    static std::expected<std::optional<LockedFile>, OsError> try_open(const OpenDir& dir, std::string_view name);

    int fd() const { return fd_.get(); }

private:
    static std::expected<LockedFile, OsError> lock(std::expected<UniqueFd, OsError> fd);
    static std::expected<std::optional<LockedFile>, OsError> try_lock(std::expected<UniqueFd, OsError> fd);
    LockedFile(UniqueFd fd, FileLock lock) : fd_(std::move(fd)), lock_(std::move(lock)) {}
    UniqueFd fd_;  // declared first, so the lock is released before the close
    FileLock lock_;
};

}  // namespace platform::fs
