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

// How the system's directory for temporary files goes by in messages:
// "TMPDIR `/home/me/tmp`", or "`/tmp`" when TMPDIR is not set.
std::string system_temp_dir_named();

// Why the system's directory for temporary files cannot hold this user's.
struct TempDirRefusal {
    enum class Kind {
        missing,     // it does not exist, or a folder on the way to it does not
        not_folder,  // it, or a name on the way to it, is no folder
        planted,     // the way to it goes through another user's link, or folder, in a
                     // folder its group or others may write: it leads where they chose
        failed,      // it could not be looked up otherwise
    };
    Kind kind;
    // The error, its message naming the directory as `system_temp_dir_named`
    // does: "TMPDIR `/x/a` does not exist" (ENOENT), "… is not a folder"
    // (ENOTDIR), "… may lead where another user chose: the link `/tmp/r`
    // belongs to uid 4242, in a folder others may write" (EPERM), "… cannot
    // be looked up: {OS error}".
    OsError error;
    // For `missing`: the folder that is missing there, as named with each
    // link's target in its place, which `mkdir -p` would make.
    std::filesystem::path missing;
};

// The system's directory for temporary files, walked (`walk`: a link in a
// folder its group or others may write is followed only when it is this
// user's or that folder's owner's) and held open. It is never made: as
// `mktemp` has it, a `TMPDIR` that does not exist is the user's to make or
// mend. Fails when it is missing or no folder, or as the walk fails.
std::expected<OpenDir, TempDirRefusal> open_system_temp_dir();

// This user's own directory under the system one, `quorvel-{uid}`: the name
// alone, the same in every process of the user. Nothing is created.
std::filesystem::path private_temp_dir_path();

// The directory of `private_temp_dir_path`, made ready for private files
// and held open, in the system directory `system` as
// `open_system_temp_dir` gives it (see `secure_private_directory`): refused
// before anything is made, when `system` belongs to a user other than this
// one or root, or others may write it without the sticky bit; then created
// 0700 when missing and `missing` says so (ENOENT otherwise); refused
// (EACCES) when it is a symbolic link or belongs to another user, since
// whoever owns it could read or swap what we put there; any group or other
// access of our own directory removed. What goes into it goes through the
// descriptor; a name below it handed to another program is safe only as
// `path_to_hand_on` finds it. Fails with the OS error.
std::expected<OpenDir, OsError> private_temp_dir(const OpenDir& system, IfMissing missing = IfMissing::create);

// `private_temp_dir` in the system directory `open_system_temp_dir` opens
// now, failing with its refusal's error when it refuses: a missing system
// directory is never made.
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
