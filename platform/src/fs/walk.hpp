#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fs/open_dir.hpp"
#include "fs/open_folder.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// What a walk does at a name that is not there.
enum class Missing {
    end,                // the walk ends: at the last name with nothing standing there, before it with ENOENT
    make_folders,       // the name, the last one too, is made a folder of this user's (mode 0700)
    make_user_folders,  // the same, with the mode `mkdir -p` gives (0777 less the umask), for
                        // folders of the user's own tree that are theirs to share as they like
};

// Whether what stands at the end of a walk is judged as a link met on the
// way is (see `walk`).
enum class AtEnd {
    judge,       // it must belong to this user or to its folder's owner in a shared folder
    links_only,  // only a link, or a folder in a folder without the sticky bit: the caller
                 // judges anything else it finds there itself
};

// Whether a walk that meets a name of a process's descriptors (/dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /dev/stdout, /proc/<pid>/fd/N of
// any process, directly or through links) stops there and says which.
enum class DescriptorNames {
    followed,  // the name is followed as any other link
    stopped,   // the walk ends at it, with `Walked::descriptor`: what such a link
               // leads to is the descriptor itself, never a file to replace nor
               // a folder to walk
};

// The end of a walk: the folder that the path's last name lies in and what
// stands at that name, both held open, so that whatever is renamed or put
// in their place afterwards, their holder keeps the very objects the walk
// judged.
struct Walked {
    // The folder the last name lies in, held as a path only (O_PATH); it
    // goes by `named`'s parent in messages.
    OpenDir folder;
    // The last name, links followed; empty when the path ends at a folder
    // of its own ("/", ".", "a/.."), which `entry` then holds too.
    std::string name;
    // What stands at `name`, held open (as a path only, unless the walk
    // made it) and never a link; empty when nothing does.
    UniqueFd entry;
    struct stat status {};  // the status of `entry`, when there is one
    // The descriptor the way ends at, with `DescriptorNames::stopped`: then
    // `folder` is the descriptor folder of the process that holds it, `name`
    // the number and `entry` empty.
    std::optional<int> descriptor;
    // The process that holds `descriptor`, as its /proc folder is numbered,
    // when it is another process than this one: that descriptor is not this
    // process's to write, and the link at its name leads to the file behind
    // it, not to where the descriptor stands.
    std::optional<std::string> other_process;
    // The way as named, with each link's target put in its place
    // lexically: relative when the path was.
    std::filesystem::path named;
    // The same way, absolute: from the working directory for a relative path.
    std::filesystem::path real;
    // The folders the walk went through, in order, whose entries someone
    // other than this user or root may rename, remove or put in: one that
    // another user owns, or that others, or its group when it holds anyone
    // but the folder's owner (`os::group_of_one`), may write without the
    // sticky bit. A name handed to another program for a later lookup
    // leads where the walk led only when there is none.
    std::vector<OpenFolder> open_to_others;
};

// Why a walk stopped.
struct WalkFailure {
    enum class Kind {
        folder,   // a name on the way is missing or no folder (ENOENT, ENOTDIR)
        lookup,   // looking an entry up, or making a missing folder, failed otherwise
        planted,  // another user's entry in a folder its group or others may write (EPERM)
    };
    Kind kind;
    // The way as named to the last name, as `Walked::named`, so that its
    // parent is the folder that a `folder` failure concerns.
    std::filesystem::path named;
    int error = 0;
    // For `planted`: "the link `/tmp/r` belongs to uid 4242, in a folder
    // others may write", "the folder `/team/d` belongs to …", or "`/tmp/r`
    // belongs to …" for a file at the end (an owner outside this user
    // namespace named as `os::owner_named_with_mend` names it, or as
    // `os::owner_named` for a file at the end in a sticky folder, which
    // running elsewhere would not let this user replace); for `lookup` of a made folder,
    // what went wrong with it; for a name in a descriptor folder,
    // "`/proc/7/fd/3` names descriptor 3, not a folder" (`folder`) or
    // "`/proc/7/fd/x` names no descriptor" (`lookup`).
    std::string what;
};

// Walks `path` one name at a time, each looked up in the folder held
// before it, never by a name that has to be looked up again: links are
// opened themselves, judged by their own status and read through their own
// descriptor, and the walk goes on from the folder it holds. A link at the
// end is followed too.
//
// In a folder that others may write, or its group when the group holds
// anyone but the folder's owner (a team's folder of mode 0775, /tmp; not a
// 0775 folder whose group is its owner's alone, see `os::group_of_one`), a
// link met on the way and whatever stands at the end must
// belong to this user (its effective uid) or to the folder's owner (never
// one that this user namespace does not map, which shows as the same
// overflow uid whoever it is), as the kernel's fs.protected_symlinks has it
// for sticky folders: anything else
// there may have been planted by another user, and is refused (`planted`;
// what stands at the end only when `at_end` says so). Without the sticky
// bit, every writer of such a folder may rename any entry of it, so a
// folder met there, on the way or at the end, is judged as a link is.
// With `DescriptorNames::stopped`, a last name that is a number in a
// process's descriptor folder (/proc/<pid>/fd or /proc/<pid>/task/<tid>/fd,
// on procfs) ends the walk there, that link not followed, and says whether
// the descriptor is another process's (`Walked::other_process`); such a
// number before the last name fails the walk (`folder`, ENOTDIR), as does
// any other name there (`lookup`, ENOENT). The links on the way to it are
// judged as any others.
// A folder made here is made with `mkdirat` in the folder held, opened
// without following a link, checked to be this user's, and given mode 0700
// through its own descriptor (`make_folders`; `make_user_folders` leaves
// the mode `mkdirat` gave it).
//
// Fails with what stopped it; ELOOP past 40 links, as the kernel.
std::expected<Walked, WalkFailure> walk(const std::filesystem::path& path, Missing missing = Missing::end,
                                        AtEnd at_end = AtEnd::judge,
                                        DescriptorNames descriptors = DescriptorNames::followed);

// `walk` with a relative `path` walked from the folder `from` instead of
// the working folder as it is now, and named in messages from its path:
// from that very folder, wherever it has been moved since and whatever
// stands at its name by then. An absolute `path` is walked as by `walk`.
std::expected<Walked, WalkFailure> walk(const OpenDir& from, const std::filesystem::path& path,
                                        Missing missing = Missing::end, AtEnd at_end = AtEnd::judge,
                                        DescriptorNames descriptors = DescriptorNames::followed);

// The working folder held open, for walks made later (see `walk` from a
// folder), with its absolute path now, or "." where it has none (removed,
// or outside this process's root). Fails with the OS error.
std::expected<OpenDir, OsError> hold_working_folder();

// The failure as an OS error: its code, and its `what` as the message when
// it has one, else the OS error's text.
OsError walk_error(const WalkFailure& failure);

// The folder at the end of `path`, walked as `walk` does, opened for reading
// and listing; `path` names it in messages. Fails as the walk does (see
// `walk_error`), with ENOENT when nothing stands there and ENOTDIR when
// something other than a folder does.
std::expected<OpenDir, OsError> open_walked_folder(const std::filesystem::path& path, Missing missing,
                                                   AtEnd at_end);

// Why a name below a folder is not handed on: the error as
// `path_to_hand_on` gives it and, when it is that someone else may change
// the way, every folder on it that they may (`Walked::open_to_others`).
struct HandOnRefusal {
    OsError error;
    std::vector<OpenFolder> open;
};

// The absolute path that leads to the folder `dir` (its path made absolute
// from the working folder), for a program that is handed a name below it
// and looks it up later: only when no folder on the way, `dir` included,
// is open to others (`Walked::open_to_others`), so that the name goes on
// leading where it leads now. Fails as `path_to_hand_on`, with those
// folders when they are why.
std::expected<std::filesystem::path, HandOnRefusal> way_to_hand_on(const OpenDir& dir);

// `way_to_hand_on` with its failure as an OS error: EACCES and "{folder}
// is writable by its group (mode 0775), so another user could make that
// name lead to a file of theirs" for the first open folder (or "is owned
// by uid N", "is writable by others (mode 0757)"), EACCES and "{path} was
// replaced after it was checked" when the path no longer leads to `dir`,
// or as the walk fails.
std::expected<std::filesystem::path, OsError> path_to_hand_on(const OpenDir& dir);

// `entry` of a walk opened anew with `flags`, as the very object the walk
// holds (through /proc/self/fd; where /proc is not mounted, by its name in
// the folder held, refused with ESTALE unless it is the same object).
// Fails with the OS error.
std::expected<UniqueFd, OsError> reopen(const Walked& walked, int flags);

// The steps between which a test may act; nothing in the program sets a
// hook. `looked_up`: an entry of the way was opened and judged;
// `made`: a missing folder was made and is not yet opened; `made_opened`:
// it is open and its mode not yet set; `temporary_written`: a whole-file
// write's temporary is written and not yet renamed into place;
// `opening_in_place`: a file written in place is about to be opened.
enum class WalkStep { looked_up, made, made_opened, temporary_written, opening_in_place };
using WalkHook = std::function<void(WalkStep, const std::filesystem::path&)>;

// Sets the hook called with each step and the path it concerns, or clears
// it. For tests only: not safe while a walk runs in another thread.
void set_walk_hook(WalkHook hook);

// Calls the hook, if one is set.
void walk_step(WalkStep step, const std::filesystem::path& path);

}  // namespace platform::fs
