#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace platform::fs {

// Why a whole-file write could not happen: the step that failed, worded to
// follow the file's name ("its folder `out`", "writing the temporary `…`",
// "opening it", "writing to it"), and the OS error.
struct OutputFileFailure {
    // What a caller may add a mend for.
    enum class Kind {
        other,
        // The target stands and this process may write it, but its folder
        // takes no new file, which the write through a temporary and a
        // rename needs; the error's message says so after the OS error.
        folder_takes_no_new_file,
    };
    std::string step;
    OsError error;
    Kind kind = Kind::other;
};

// Which targets a whole-file write takes.
enum class Accept {
    any_target,     // also descriptors, devices, FIFOs and sockets, written in place
    regular_files,  // only a regular file (links followed) or a new one
};

// Checks, writing nothing, that `target` (links followed, descriptor names
// recognised) is a regular file or nothing yet, that it is no kernel file
// (see `check_output_file`), and that what a folder its group or others may
// write holds on the way belongs to this user or to the folder's owner.
// Whether its folder takes a new file is not asked. Fails with an empty
// step and an error of code 0 saying what stands there ("it is a FIFO, not
// a regular file", "it names descriptor 1, not a regular file", "it names
// descriptor 1 of another process (4321), not a regular file", "it is a
// kernel file (procfs), not one that can hold a report"), with EISDIR for a
// directory, or with the look-up's failure.
std::expected<void, OutputFileFailure> check_regular_target(const std::filesystem::path& target);

// `check_regular_target` with a relative `target` looked up from the folder
// `from` (see `hold_working_folder`), as `check_output_file` looks it up.
std::expected<void, OutputFileFailure> check_regular_target(const OpenDir& from, const std::filesystem::path& target);

// Checks, writing nothing, that `write_output_file` can be expected to
// succeed for `target`. In a folder its group or others may write (mode
// g+w or o+w: a team's folder, /tmp), a link on the way to the target and
// whatever stands at its end must belong to this user (its effective uid)
// or to the folder's owner: any other is refused with EPERM, the step
// naming its path, its owner and who may write the folder ("the link
// `/tmp/r` belongs to uid 4242, in a folder others may write", "… in a
// folder its group may write" when only its group may), a link to a name of
// a descriptor too. Then a name of one of this process's descriptors needs
// a descriptor it was started with (`was_open_at_start`: "descriptor 4 was
// not open when quorvel started", EBADF), open for writing, and a name of
// another process's descriptor (/proc/<pid>/fd/N, its task's, or a link
// to either) is refused with an error of code 0 that names the descriptor
// and what writes to the caller's output instead ("it names descriptor 1
// of another process (4321), which quorvel cannot write where it stands;
// `/dev/stdout`, or `/dev/fd/N` …"); a descriptor's name is never a
// folder on the way (ENOTDIR). A regular file or a new one needs a
// writable folder (that of the file a symbolic link leads to; where this
// process may write the file but not add one beside it, the failure is of
// kind `folder_takes_no_new_file`, "its folder `/srv/d` takes no new file",
// its message going on to say that the write makes a new file there and
// renames it over the target) and, in a sticky folder, an existing file
// this process may rename over ("it belongs to another user, in the sticky
// folder `/tmp`"; a capability does not count for a file whose owner this
// user namespace does not map), and
// a folder that takes a new file: the temporary the write makes first is
// made there and removed ("its folder `/srv/d` takes no new file", with
// the OS error); a file that is a mount point, and anything else but a
// directory, needs write permission. A regular file of a kernel file system
// (procfs, sysfs, cgroupfs, debugfs, tracefs, securityfs, efivarfs), or a
// new file in one of its folders, is refused before any of that, as what
// it is, with no folder named and an error of code 0 ("it is a kernel file
// (procfs), not one that can hold a report", "its folder is a kernel folder
// (sysfs), which takes no new file"): the way to it may go through names
// the user never gave (/proc/self is /proc/4321), and no write fits there.
// A FIFO is not opened, so a reader waiting on it sees nothing. With `Accept::regular_files`, what
// `check_regular_target` refuses is refused first. A name that can only be
// a folder (ending in `/`, `/.` or `/..`) is refused with EISDIR unless
// something other than a folder stands there (ENOTDIR), and a new file in
// a folder that was removed (a working folder removed under the shell)
// with ENOENT, the step saying so ("its folder `.` was removed"). Fails
// with what stands in the way.
std::expected<void, OutputFileFailure> check_output_file(const std::filesystem::path& target,
                                                         Accept accept = Accept::any_target);

// `check_output_file` with a relative `target` looked up from the folder
// `from` (see `hold_working_folder`) instead of the working folder as it is
// now: the check and the write after it look in the very same folder.
std::expected<void, OutputFileFailure> check_output_file(const OpenDir& from, const std::filesystem::path& target,
                                                         Accept accept = Accept::any_target);

// Writes `content` as the whole of `target`. A name of one of this
// process's descriptors (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, /proc/<its pid>/fd/N, directly or through links) is
// written through that descriptor, when the process was started with it,
// where it stands: appended when it appends, in place whatever file it is;
// another process's descriptor is refused as by `check_output_file`, and
// the file behind it never replaced. A regular file,
// or a new one, is replaced through a sibling temporary and a rename
// (`write_file_atomically`); when `target` is a
// symbolic link, the file it leads to is replaced and the link stays. A
// regular file that cannot be renamed over, being a mount point (a file
// bind-mounted onto another), is emptied and written in place. Anything else
// (a device, a FIFO, a terminal) is opened and written in place, never
// replaced; a FIFO without a reader is waited on until one opens it, as a
// shell's redirection waits. What `check_output_file` refuses in a folder
// its group or others may write is refused here again, as it stands now, and
// so is a kernel file. With
// `Accept::regular_files`, writes nothing where `check_regular_target`
// fails, and fails as it does. Fails with the step and the OS error.
std::expected<void, OutputFileFailure> write_output_file(const std::filesystem::path& target,
                                                         std::string_view content,
                                                         Accept accept = Accept::any_target);

// `write_output_file` with a relative `target` looked up from the folder
// `from`, held since its check: the file is written in that very folder,
// wherever it has been moved, and never in another that took its name or
// became the working folder meanwhile; removed meanwhile, it takes no file,
// and the write fails with ENOENT and "its folder `.` was removed".
std::expected<void, OutputFileFailure> write_output_file(const OpenDir& from, const std::filesystem::path& target,
                                                         std::string_view content,
                                                         Accept accept = Accept::any_target);

// Whether writing `target` would write into `file`: the file it replaces or
// is written in, or the descriptor it names, is `file` (same device and
// inode). False when either cannot be looked up.
bool output_reaches(const std::filesystem::path& target, const std::filesystem::path& file);

// Whether `target` names the very file open as descriptor `fd` (such as
// /dev/stdout for descriptor 1).
bool is_open_as(const std::filesystem::path& target, int fd);

}  // namespace platform::fs
