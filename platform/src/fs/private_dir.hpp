#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace platform::fs {

// Whether a folder that is not there yet is made.
enum class IfMissing {
    create,  // made with mode 0700, missing parents of the base too
    fail,    // ENOENT, nothing is made
};

// Opens the folder `base`/`below`, where this user keeps state no one else
// may change, and gives it open.
//
// `base` is the user's choice of place: a link to it is followed, and it is
// refused unless it is a directory owned by this user or by root into which
// no one else can put or rename entries: others and its group may write
// only when the sticky bit keeps them from our entries (as in /tmp), its
// group also when that group is this user's private group
// (`own_private_group`), as a per-user group with umask 002 makes it.
//
// Every folder of `below` is ours: opened without following a link, each
// relative to the descriptor of the one above it, and refused unless it is a
// directory owned by this user that others cannot write, and its group only
// when that is this user's private group. Whoever could write into one of
// them could swap or plant what we read there. Folders made here get mode
// 0700, whatever the umask.
//
// Fails with the OS error; a refusal is EACCES (ENOTDIR for something that
// is no directory) whose message names the folder and what is wrong with it:
// "is a symbolic link", "is owned by uid N, not by you", "is writable by
// others (mode 0757)", "is writable by its group (mode 0775)", and for the
// base "is owned by uid N, not by you or root", "is writable by others
// without the sticky bit (mode 0777)", "is writable by its group without the
// sticky bit (mode 0775)".
std::expected<OpenDir, OsError> open_private_dir(const std::filesystem::path& base,
                                                 const std::filesystem::path& below, IfMissing missing);

// Opens `parent`/`below` as `open_private_dir` opens the folders below its
// base: `parent` is a folder of ours, opened and checked before.
std::expected<OpenDir, OsError> open_private_dir(const OpenDir& parent, const std::filesystem::path& below,
                                                 IfMissing missing);

// Opens `root`/`below`, a folder of this user's state, as `open_private_dir`
// does, split where our own folders begin: below the first of these that
// `root` lies within (compared lexically): this user's private temporary
// directory (made safe first, as `private_temp_dir` does), `base` when
// given, the user's state folder (`local_data_dir`). Outside all of them
// `root` itself is the base. Every folder of `below` is ours. Fails as
// `open_private_dir`.
std::expected<OpenDir, OsError> open_state_dir(const std::filesystem::path& root,
                                               const std::filesystem::path& below, IfMissing missing,
                                               const std::optional<std::filesystem::path>& base = std::nullopt);

// Makes `dir` a directory only this user can use: creates it (and its
// parents) when missing, refuses a symbolic link or anything owned by
// another user (EACCES), refuses a non-directory (ENOTDIR), and removes any
// group or other access from a directory of ours. Its parent is not
// checked: it is the system's place for such folders.
std::expected<void, OsError> secure_private_directory(const std::filesystem::path& dir);

}  // namespace platform::fs
