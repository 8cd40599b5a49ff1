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
// `base` is the user's choice of place, walked (`walk`): a link on the way
// to it, or to it, is followed, unless it lies in a folder its group or
// others may write and belongs to neither this user nor that folder's
// owner ("the link `…` belongs to uid N, in a folder its group may write",
// EPERM); missing folders on the way, the base too, are made 0700 in the
// folder above them, held, when asked. When
// `below` names folders, the base is only where they lie: it is refused
// when it is no directory, when it belongs to a user other than this one or
// root, or when others may write into it without the sticky bit (as /tmp
// has it); its group may write, since a writer of the base can rename or
// remove our folders but cannot make or write into one of ours.
//
// Every folder of `below` is ours: opened without following a link, each
// relative to the descriptor of the one above it, and refused unless it is a
// directory owned by this user that others cannot write. Whoever could
// write into one of them could swap or plant what we read there. One that
// its group may write (as umask 002 or `chmod g=u` leave it) has that write
// taken away. One that its group or others may enter is refused while it
// holds a file (or link) of a user other than this one or root, or a file
// that others may write, or its group unless that group holds no one but
// the file's owner (`os::group_of_one`): someone else could have put in or
// changed either. Folders made here get mode 0700, whatever the umask. When `below`
// is empty the base itself is the folder asked for and is checked as a
// folder of ours, except that it may be root's as long as neither others
// nor its group, unless that group is root's alone, may write it.
//
// Fails with the OS error; a refusal is EACCES (ENOTDIR for something that
// is no directory) whose message names the folder and what is wrong with it:
// "is a symbolic link", "is owned by uid N, not by you", "is writable by
// others (mode 0757)", "holds an entry of uid N", "holds a file its group or
// others may write (mode 0660)" (after "was writable by its group (mode
// 0775) and " when it was), "is writable by its group (mode 0775)" (root's),
// and for a base "is owned by uid N, not by you or root", "is writable by
// others without the sticky bit (mode 0777)"; an owner outside this user
// namespace named as `os::owner_named_with_mend` names it.
std::expected<OpenDir, OsError> open_private_dir(const std::filesystem::path& base,
                                                 const std::filesystem::path& below, IfMissing missing);

// Opens `parent`/`below` as `open_private_dir` opens the folders below its
// base: `parent` is a folder of ours, opened and checked before.
std::expected<OpenDir, OsError> open_private_dir(const OpenDir& parent, const std::filesystem::path& below,
                                                 IfMissing missing);

// Opens `root`/`below`, a folder of this user's state, as `open_private_dir`
// does, split where our own folders begin: below the first of these that
// `root` lies within (compared lexically): this user's private temporary
// directory (made safe first, as `private_temp_dir` does, unless it is
// missing and `missing` says to make nothing: ENOENT), `base` when
// given, the user's state folder (`local_data_dir`). Outside all of them
// `root` itself is the base. Every folder of `below` is ours. Fails as
// `open_private_dir`.
std::expected<OpenDir, OsError> open_state_dir(const std::filesystem::path& root,
                                               const std::filesystem::path& below, IfMissing missing,
                                               const std::optional<std::filesystem::path>& base = std::nullopt);

// Makes `parent`/`name` (one name) a directory only this user can use, and
// gives it held open. `parent`, held open, is judged first as a base that
// our folders lie below (see `open_private_dir`): refused (EACCES) when it
// belongs to a user other than this one or root, or when others may write
// it without the sticky bit, and then nothing is made in it. Then `name` is
// created when missing and `missing` says so (ENOENT otherwise); a symbolic
// link or anything owned by another user there is refused (EACCES), a
// non-directory too (ENOTDIR), and any group or other access of a directory
// of ours is removed.
std::expected<OpenDir, OsError> secure_private_directory(const OpenDir& parent, const std::filesystem::path& name,
                                                         IfMissing missing = IfMissing::create);

}  // namespace platform::fs
