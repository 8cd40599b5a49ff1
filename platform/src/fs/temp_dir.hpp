#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace platform::fs {

// The system's directory for temporary files: `TMPDIR` when set and not
// empty, else /tmp. Shared by every user of the machine.
std::filesystem::path system_temp_dir();

// This user's own directory under the system one, `quorvel-{uid}`: the name
// alone, the same in every process of the user. Nothing is created.
std::filesystem::path private_temp_dir_path();

// The directory of `private_temp_dir_path`, made ready for private files:
// created 0700 when missing; refused (EACCES) when it is a symbolic link or
// belongs to another user, since whoever owns it could read or swap what we
// put there; any group or other access of our own directory removed. Fails
// with the OS error.
std::expected<std::filesystem::path, OsError> private_temp_dir();

// A new folder in `private_temp_dir`, named `{prefix}-{pid}-{random}`, made
// for this process alone: mode 0700 whatever the umask, and never one that
// was there before. The caller removes it when done. Fails with the OS
// error.
std::expected<OpenDir, OsError> make_private_temp_folder(std::string_view prefix);

}  // namespace platform::fs
