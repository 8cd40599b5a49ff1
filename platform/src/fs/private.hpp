#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// Creates `dir` and every missing parent with mode 0700 (the umask does not
// widen or narrow it). Directories that already exist are left as they are.
// Fails with the OS error, also when a component exists but is no directory.
std::expected<void, OsError> create_private_directories(const std::filesystem::path& dir);

enum class PrivateOpen {
    append,      // create when missing, keep the content, write at the end
    truncate,    // create when missing, drop the content
    create_new,  // create; fail with EEXIST when it exists
};

// Opens `path` for writing, close-on-exec and without following a final
// symbolic link; a file it creates gets mode 0600. Fails with the OS error.
std::expected<UniqueFd, OsError> open_private_file(const std::filesystem::path& path, PrivateOpen how);

// The same for the file `name` in the open folder `dir`.
std::expected<UniqueFd, OsError> open_private_file(const OpenDir& dir, std::string_view name, PrivateOpen how);

}  // namespace platform::fs
