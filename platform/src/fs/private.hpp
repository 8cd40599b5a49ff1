#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// Creates `dir` and every missing parent with mode 0700 (the umask does not
// widen or narrow it), each made in the folder above it, held open, never
// through a link put in its place (`walk` with `Missing::make_folders`),
// and gives `dir` held open. Directories that already exist are left as
// they are; a link on the way is followed as the walk follows it, and what
// stands at the end is judged as a link on the way is. Fails with the OS
// error, also when a component exists but is no directory, or with the
// walk's refusal (see `walk_error`).
std::expected<OpenDir, OsError> create_private_directories(const std::filesystem::path& dir);

enum class PrivateOpen {
    append,      // create when missing, keep the content, write at the end
    truncate,    // create when missing, drop the content
    create_new,  // create; fail with EEXIST when it exists
};

// Opens the file `name` in the open folder `dir` for writing, close-on-exec
// and without following a symbolic link there; a file it creates gets mode
// 0600. Fails with the OS error.
std::expected<UniqueFd, OsError> open_private_file(const OpenDir& dir, std::string_view name, PrivateOpen how);

}  // namespace platform::fs
