#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// Whether a folder that is not there yet is made.
enum class IfMissing {
    create,  // made with mode 0700, missing parents of the base too
    fail,    // ENOENT, nothing is made
};

// Opens the folder `base`/`below`, where this user keeps state no one else
// may change, and gives its descriptor.
//
// `base` is the user's choice of place: a link to it is followed, and it is
// refused unless it is a directory owned by this user or by root that others
// cannot write into (a sticky one, such as /tmp, they may). Its group may
// write: under a per-user group with umask 002 that is the norm.
//
// Every folder of `below` is ours: opened without following a link, each
// relative to the descriptor of the one above it, and refused unless it is a
// directory owned by this user that neither its group nor others can write.
// Whoever could write into one of them could swap or plant what we read
// there. Folders made here get mode 0700, whatever the umask.
//
// Fails with the OS error; a refusal is EACCES (ENOTDIR for something that
// is no directory) whose message names the folder and what is wrong with it.
std::expected<UniqueFd, OsError> open_private_dir(const std::filesystem::path& base,
                                                  const std::filesystem::path& below, IfMissing missing);

// Opens `root`/`below`, a folder of this user's state, as `open_private_dir`
// does, split where our own folders begin: below the first of these that
// `root` lies within (compared lexically): this user's private temporary
// directory (made safe first, as `private_temp_dir` does), `base` when
// given, the user's state folder (`local_data_dir`). Outside all of them
// `root` itself is the base. Every folder of `below` is ours. Fails as
// `open_private_dir`.
std::expected<UniqueFd, OsError> open_state_dir(const std::filesystem::path& root,
                                                const std::filesystem::path& below, IfMissing missing,
                                                const std::optional<std::filesystem::path>& base = std::nullopt);

// Makes `dir` a directory only this user can use: creates it (and its
// parents) when missing, refuses a symbolic link or anything owned by
// another user (EACCES), refuses a non-directory (ENOTDIR), and removes any
// group or other access from a directory of ours. Its parent is not
// checked: it is the system's place for such folders.
std::expected<void, OsError> secure_private_directory(const std::filesystem::path& dir);

}  // namespace platform::fs
