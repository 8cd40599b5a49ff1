#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/open_dir.hpp"
#include "fs/private_dir.hpp"
#include "os/error.hpp"

namespace platform::fs {

// The system's directory for temporary files: `TMPDIR` when set and not
// empty, else /tmp. Shared by every user of the machine.
std::filesystem::path system_temp_dir();

// This user's own directory under the system one, `quorvel-{uid}`: the name
// alone, the same in every process of the user. Nothing is created.
std::filesystem::path private_temp_dir_path();

// The directory of `private_temp_dir_path`, made ready for private files
// and held open: created 0700 when missing and `missing` says so (ENOENT
// otherwise); refused (EACCES) when it is a symbolic link or belongs to
// another user, since whoever owns it could read or swap what we put there;
// any group or other access of our own directory removed (see
// `secure_private_directory`). What goes into it goes through the
// descriptor; a name below it handed to another program is safe only as
// `path_to_hand_on` finds it. Fails with the OS error.
std::expected<OpenDir, OsError> private_temp_dir(IfMissing missing = IfMissing::create);

// A folder made for this process alone, with the directory that holds it.
struct PrivateTempFolder {
    OpenDir parent;  // the private temporary directory, as `private_temp_dir` gives it
    std::string name;
    OpenDir folder;

    // Removes the folder and all it holds through `parent` (see
    // `OpenDir::remove_all`). Fails with the OS error.
    std::expected<void, OsError> remove() const { return parent.remove_all(name); }
};

// A new folder in `private_temp_dir`, named `{prefix}-{pid}-{random}`, made
// through its descriptor for this process alone: mode 0700 whatever the
// umask, and never one that was there before. The caller removes it when
// done. Fails with the OS error.
std::expected<PrivateTempFolder, OsError> make_private_temp_folder(std::string_view prefix);

// Why a file could not be put in the private temporary directory: the
// file as named, and the OS error or why its name cannot be handed on.
struct PrivateTempFileFailure {
    std::filesystem::path path;
    OsError error;
};

// Writes `content` to the new file `name` (mode 0600, never one that was
// there) in `private_temp_dir`, through its descriptor, for another program
// that is handed the file's absolute path, which it gives: only when that
// name goes on leading to this file (`path_to_hand_on`), else nothing is
// written. Nothing is left behind when it fails.
std::expected<std::filesystem::path, PrivateTempFileFailure> write_private_temp_file(std::string_view name,
                                                                                     std::string_view content);

}  // namespace platform::fs
