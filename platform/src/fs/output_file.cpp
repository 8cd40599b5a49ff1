#include "fs/output_file.hpp"

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "fs/walk.hpp"
#include "os/open_at_start.hpp"
#include "os/unique_fd.hpp"
#include "os/user_namespace.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Where a whole-file write of a target lands.
struct Landing {
    enum class Kind {
        replace,            // a regular file, existing or new, `name` in the walk's folder
        in_place,           // something that is written, never replaced
        directory,          // nothing can be written there
        descriptor,         // a descriptor already open, `fd`
        others_descriptor,  // descriptor `fd` of another process, `process`: never written
    };
    Kind kind;
    // For messages: the file's real path when it stands, the way to it as
    // named when it is new.
    stdfs::path path;
    int fd = -1;
    mode_t type = 0;  // the file type found there (S_IFMT bits), 0 for nothing yet
    // The folder and the file the way led to, held from the walk on, for
    // every kind but a descriptor, this process's or another's.
    std::optional<Walked> walked;
    // For `others_descriptor`: the process, as its /proc folder is numbered.
    std::string process;
};

std::unexpected<OutputFileFailure> failure(std::string step, int error)
{
    return std::unexpected(OutputFileFailure{std::move(step), os_error(error)});
}

std::string quoted(const stdfs::path& path)
{
    return "`" + path.string() + "`";
}

stdfs::path folder_of(const stdfs::path& file)
{
    return file.has_parent_path() ? file.parent_path() : stdfs::path(".");
}

// Whether the file a walk holds is the root of a mount of its own, such as
// a file bind-mounted onto another. Its device number tells nothing: a
// bind mount from the same file system keeps it, and on overlayfs a file's
// may differ from its folder's with no mount between them. A kernel too old
// to say (before 5.8) answers false; the rename's EBUSY then says it.
bool is_mount_point(const Walked& walked)
{
    constexpr int flags = AT_EMPTY_PATH | AT_NO_AUTOMOUNT;
    struct statx file {};
    if (::statx(walked.entry.get(), "", flags, STATX_TYPE | STATX_MNT_ID, &file) != 0) {
        return false;
    }
    if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct statx folder {};
    return (file.stx_mask & STATX_MNT_ID) != 0 &&
           ::statx(walked.folder.fd(), "", flags, STATX_TYPE | STATX_MNT_ID, &folder) == 0 &&
           (folder.stx_mask & STATX_MNT_ID) != 0 && folder.stx_mnt_id != file.stx_mnt_id;
}

// Whether `target` can only name a folder: it ends in `/`, `/.` or `/..`.
bool names_a_folder(const stdfs::path& target)
{
    const stdfs::path last = target.filename();
    return last.empty() || last == "." || last == "..";
}

// Where `target` lands, walked (`walk`), when relative from `from` if there
// is one, else from the working folder: a symbolic link is followed to the
// file it leads to, so that the file is replaced and the link stays, and a
// link to nothing yet leads to where the new file will be; a name of one of
// this process's own descriptors lands on the descriptor. What a folder its
// group or others may write holds on the way, a link to a descriptor name
// too, is refused unless it is this user's or the folder owner's: a
// descriptor is the user's only when their own shell opened it and their
// own links lead to it. A name that can only be a folder is refused unless
// a folder stands there, as the kernel refuses to open it for writing:
// EISDIR where nothing does (never a file made of the name), ENOTDIR where
// anything else does.
std::expected<Landing, OutputFileFailure> landing_of(const OpenDir* from, const stdfs::path& target)
{
    auto walked = from != nullptr ? walk(*from, target, Missing::end, AtEnd::judge, DescriptorNames::stopped)
                                  : walk(target, Missing::end, AtEnd::judge, DescriptorNames::stopped);
    if (!walked) {
        const WalkFailure& stop = walked.error();
        switch (stop.kind) {
        case WalkFailure::Kind::planted:
            return failure(stop.what, stop.error);
        case WalkFailure::Kind::folder:
            return failure(stop.what.empty() ? "its folder " + quoted(folder_of(stop.named)) : stop.what,
                           stop.error);
        case WalkFailure::Kind::lookup:
            break;
        }
        return failure(stop.what.empty() ? "looking it up" : stop.what, stop.error);
    }
    if (names_a_folder(target) && !(walked->entry && S_ISDIR(walked->status.st_mode))) {
        return failure("", walked->entry || walked->descriptor ? ENOTDIR : EISDIR);
    }
    if (walked->descriptor && walked->other_process) {
        return Landing{Landing::Kind::others_descriptor, target, *walked->descriptor, 0, std::nullopt,
                       std::move(*walked->other_process)};
    }
    if (walked->descriptor) {
        return Landing{Landing::Kind::descriptor, target, *walked->descriptor, 0, std::nullopt, {}};
    }
    if (!walked->entry) {
        stdfs::path path = walked->named;
        return Landing{Landing::Kind::replace, std::move(path), -1, 0, std::move(*walked), {}};
    }
    const mode_t type = walked->status.st_mode & S_IFMT;
    Landing::Kind kind = Landing::Kind::in_place;
    if (S_ISDIR(walked->status.st_mode)) {
        kind = Landing::Kind::directory;
    } else if (S_ISREG(walked->status.st_mode) && !is_mount_point(*walked)) {
        // A file mounted onto another (a container's `-v file:file`) cannot
        // be renamed over: the rename would fail only after a whole run.
        kind = Landing::Kind::replace;
    }
    stdfs::path path = walked->real;
    return Landing{kind, std::move(path), -1, type, std::move(*walked), {}};
}

std::string descriptor_step(int fd)
{
    return "descriptor " + std::to_string(fd);
}

// A descriptor is written only when the process was started with it and
// it is open for writing; what it is (a file, a pipe, a terminal) is the
// user's choice, as without `--output`. Any other number is one of the
// process's own (its signal pipe, its journal): written there, the report
// would be lost, or read back as something else.
std::expected<void, OutputFileFailure> check_descriptor(int fd)
{
    if (!was_open_at_start(fd)) {
        return failure(descriptor_step(fd) + " was not open when quorvel started", EBADF);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return failure(descriptor_step(fd) + " is not open", errno);
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        return failure(descriptor_step(fd) + " is open for reading only", EBADF);
    }
    return {};
}

// Written through a copy of the descriptor, so that the bytes land where
// the descriptor stands: appended when it appends, after what was written
// through it before.
std::expected<void, OutputFileFailure> write_to_descriptor(int fd, std::string_view content)
{
    if (auto checked = check_descriptor(fd); !checked) {
        return checked;
    }
    const UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return failure(descriptor_step(fd), errno);
    }
    if (auto written = write_all(copy.get(), content); !written) {
        return std::unexpected(OutputFileFailure{"writing to it", std::move(written.error())});
    }
    return {};
}

// Whether this process may rename over `file` in the sticky folder
// `folder`: only the owner of the file or of the folder may, or a process
// that may act as any file's owner.
bool may_replace_in_sticky_folder(const struct stat& file, const struct stat& folder)
{
    const uid_t self = ::geteuid();
    if (file.st_uid == self || folder.st_uid == self) {
        return true;
    }
    // The capability acts only on files whose owner this user namespace
    // maps.
    if (os::unmapped_owner(file.st_uid)) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0) {
        return self == 0;
    }
    return (capabilities[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Writes the file a walk holds where it is: that very file, whatever has
// been put at its name since.
std::expected<void, OutputFileFailure> write_in_place(const Walked& walked, std::string_view content)
{
    // O_TRUNC empties a regular file (one mounted in place) and leaves
    // anything else alone. A device is opened without waiting, for a
    // carrier or anything else.
    constexpr int flags_to_open = O_WRONLY | O_TRUNC | O_NOCTTY;
    auto fd = reopen(walked, flags_to_open | O_NONBLOCK);
    // A FIFO nobody reads yet refuses that: it is opened again, waiting for
    // its reader, as a shell's `>` waits. A signal that ends the process
    // ends the wait with it; any other handled signal lets the wait go on.
    if (!fd && fd.error().code == ENXIO && S_ISFIFO(walked.status.st_mode)) {
        do {
            fd = reopen(walked, flags_to_open);
        } while (!fd && fd.error().code == EINTR);
    }
    if (!fd) {
        return std::unexpected(OutputFileFailure{"opening it", std::move(fd.error())});
    }
    // Writes then wait for a slow reader instead of failing with EAGAIN.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure("opening it", errno);
    }
    if (auto written = write_all(fd->get(), content); !written) {
        return std::unexpected(OutputFileFailure{"writing to it", std::move(written.error())});
    }
    // A file is on disk once this returns, as one replaced through a
    // temporary is; a device or a FIFO has nothing to flush.
    if (S_ISREG(walked.status.st_mode) && ::fsync(fd->get()) != 0) {
        return failure("writing to it", errno);
    }
    return {};
}

// What stands at a landing that is neither a regular file nor nothing yet,
// as in "it {…}, not a regular file".
std::string what_stands(const Landing& landing)
{
    if (landing.kind == Landing::Kind::descriptor) {
        return "names descriptor " + std::to_string(landing.fd);
    }
    if (landing.kind == Landing::Kind::others_descriptor) {
        return "names descriptor " + std::to_string(landing.fd) + " of another process (" + landing.process + ")";
    }
    switch (landing.type) {
    case S_IFCHR:
        return "is a character device";
    case S_IFBLK:
        return "is a block device";
    case S_IFIFO:
        return "is a FIFO";
    case S_IFSOCK:
        return "is a socket";
    default:
        return "is no regular file";
    }
}

// Another process's descriptor is not written: this process does not hold
// it, and its name, opened anew or followed, does not lead to where the
// descriptor stands (a file behind it would be written from its start or
// replaced whole, while the other process goes on writing at its own
// offset). The caller's output goes by a name of a descriptor this process
// was started with.
std::unexpected<OutputFileFailure> others_descriptor_refused(const Landing& landing)
{
    return std::unexpected(OutputFileFailure{
        "", OsError{0, "it " + what_stands(landing) +
                           ", which quorvel cannot write where it stands; `/dev/stdout`, or `/dev/fd/N` for a "
                           "descriptor N that quorvel was started with, writes to the caller's output"}});
}

// The kernel's own file systems. Their files are its interfaces, not
// storage: read, they tell what the kernel holds, and written, they change
// it; none holds a report, and their folders take no file but the
// kernel's, whatever their mode says to root.
struct KernelFileSystem {
    decltype(std::declval<struct statfs>().f_type) type;
    std::string_view name;
};
constexpr KernelFileSystem KERNEL_FILE_SYSTEMS[] = {
    {PROC_SUPER_MAGIC, "procfs"},      {SYSFS_MAGIC, "sysfs"},         {CGROUP_SUPER_MAGIC, "cgroupfs"},
    {CGROUP2_SUPER_MAGIC, "cgroupfs"}, {DEBUGFS_MAGIC, "debugfs"},     {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},  {EFIVARFS_MAGIC, "efivarfs"},
};

// The name of the kernel file system that `fd` lies on, when it is one.
std::optional<std::string_view> kernel_file_system(int fd)
{
    struct statfs file_system {};
    if (::fstatfs(fd, &file_system) != 0) {
        return std::nullopt;
    }
    for (const KernelFileSystem& known : KERNEL_FILE_SYSTEMS) {
        if (file_system.f_type == known.type) {
            return known.name;
        }
    }
    return std::nullopt;
}

// Refuses a file of a kernel file system, or a new one in its folder, as
// what it is. Told by its folder's name, it would be puzzling: the way to
// it goes through names the user never gave (/proc/self is /proc/4321),
// and the shell's `>` fails there too.
std::expected<void, OutputFileFailure> not_the_kernels(const Landing& landing)
{
    if (!landing.walked) {
        return {};
    }
    const Walked& walked = *landing.walked;
    if (walked.entry && S_ISREG(walked.status.st_mode)) {
        if (const auto kernel = kernel_file_system(walked.entry.get())) {
            return std::unexpected(OutputFileFailure{
                "", OsError{0, "it is a kernel file (" + std::string(*kernel) + "), not one that can hold a report"}});
        }
    } else if (!walked.entry) {
        if (const auto kernel = kernel_file_system(walked.folder.fd())) {
            return std::unexpected(OutputFileFailure{
                "",
                OsError{0, "its folder is a kernel folder (" + std::string(*kernel) + "), which takes no new file"}});
        }
    }
    return {};
}

// With `Accept::regular_files`, refuses what is neither a regular file nor
// nothing yet. A directory is left to the callers' own EISDIR.
std::expected<void, OutputFileFailure> accepted(const Landing& landing, Accept accept)
{
    if (accept == Accept::any_target || landing.kind == Landing::Kind::directory || landing.type == S_IFREG ||
        (landing.kind == Landing::Kind::replace && landing.type == 0)) {
        return {};
    }
    return std::unexpected(OutputFileFailure{"", OsError{0, "it " + what_stands(landing) + ", not a regular file"}});
}

// Where `target` lands (walked from `from`, see `landing_of`), once what
// shared folders hold on the way passes the walk, the landing is one
// `accept` takes, and it is no kernel file.
std::expected<Landing, OutputFileFailure> checked_landing(const OpenDir* from, const stdfs::path& target,
                                                          Accept accept)
{
    auto landing = landing_of(from, target);
    if (!landing) {
        return landing;
    }
    if (auto taken = accepted(*landing, accept); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (auto checked = not_the_kernels(*landing); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return landing;
}

// Whether this process may write the file a walk holds, asked of that very
// file (where /proc is not mounted, of what its name leads to now).
int write_access(const Walked& walked)
{
    const std::string held = "/proc/self/fd/" + std::to_string(walked.entry.get());
    if (::faccessat(AT_FDCWD, held.c_str(), W_OK, AT_EACCESS) == 0) {
        return 0;
    }
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return errno;
    }
    return ::faccessat(walked.folder.fd(), walked.name.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A folder removed while it is held, as a working folder removed under a
// shell still is, keeps its mode but takes no new entry: no file can be
// made there. `folder` names it.
std::unexpected<OutputFileFailure> removed_folder(const stdfs::path& folder)
{
    return failure("its folder " + quoted(folder) + " was removed", ENOENT);
}

// A file this process may write, in a folder it may not add to: the bare
// "Permission denied" of the folder puzzles whoever may write the file, so
// the failure says why the folder matters. `file` is the file that would be
// replaced, `folder` the way to its folder, `error` why the folder refused.
std::unexpected<OutputFileFailure> folder_takes_no_new_file(const stdfs::path& file, const stdfs::path& folder,
                                                            int error)
{
    OsError why = os_error(error);
    why.message += "; quorvel writes a new file in that folder and renames it over " + quoted(file) +
                   ", so that no reader ever sees half of it";
    return std::unexpected(OutputFileFailure{"its folder " + quoted(folder) + " takes no new file", std::move(why),
                                             OutputFileFailure::Kind::folder_takes_no_new_file});
}

}  // namespace

namespace {

// `check_regular_target`, a relative `target` walked from `from` when there
// is one.
std::expected<void, OutputFileFailure> check_regular_target_from(const OpenDir* from, const stdfs::path& target)
{
    auto landing = checked_landing(from, target, Accept::regular_files);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    if (landing->kind == Landing::Kind::directory) {
        return failure("", EISDIR);
    }
    return {};
}

}  // namespace

std::expected<void, OutputFileFailure> check_regular_target(const stdfs::path& target)
{
    return check_regular_target_from(nullptr, target);
}

std::expected<void, OutputFileFailure> check_regular_target(const OpenDir& from, const stdfs::path& target)
{
    return check_regular_target_from(&from, target);
}

namespace {

// `check_output_file`, a relative `target` walked from `from` when there is
// one.
std::expected<void, OutputFileFailure> check_output_file_from(const OpenDir* from, const stdfs::path& target,
                                                              Accept accept)
{
    auto landing = checked_landing(from, target, accept);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::descriptor:
        return check_descriptor(landing->fd);
    case Landing::Kind::others_descriptor:
        return others_descriptor_refused(*landing);
    case Landing::Kind::in_place:
        if (const int error = write_access(*landing->walked); error != 0) {
            return failure("", error);
        }
        // A device may refuse the open whatever its mode says: /dev/tty
        // without a controlling terminal (a cron job, a service), a driver
        // whose hardware is gone. Found now, not after the run. A FIFO is
        // not opened here: its reader may come only later.
        if (landing->type == S_IFCHR || landing->type == S_IFBLK) {
            if (auto device = reopen(*landing->walked, O_WRONLY | O_NOCTTY | O_NONBLOCK); !device) {
                return std::unexpected(OutputFileFailure{"opening it", std::move(device.error())});
            }
        }
        return {};
    case Landing::Kind::replace:
        break;
    }
    // The temporary is made in the file's folder, the one the walk holds,
    // and renamed there.
    const Walked& walked = *landing->walked;
    const stdfs::path folder = folder_of(landing->path);
    struct stat status {};
    if (::fstat(walked.folder.fd(), &status) != 0) {
        return failure("its folder " + quoted(folder), errno);
    }
    if (status.st_nlink == 0) {
        return removed_folder(folder);
    }
    if (::faccessat(walked.folder.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (walked.entry && write_access(walked) == 0) {
            return folder_takes_no_new_file(landing->path, folder, error);
        }
        return failure("its folder " + quoted(folder), error);
    }
    // A sticky folder (as /tmp is) refuses the rename over another user's
    // file whatever the file's mode allows.
    if ((status.st_mode & S_ISVTX) != 0 && walked.entry && !may_replace_in_sticky_folder(walked.status, status)) {
        // Running outside this user namespace would not make this user
        // the file's owner, nor the folder's: no mend is offered.
        const std::string owner = os::unmapped_owner(walked.status.st_uid) ? os::owner_named(walked.status.st_uid)
                                                                           : std::string("another user");
        return failure("it belongs to " + owner + ", in the sticky folder " + quoted(folder), EPERM);
    }
    // Write permission on the file does not make its folder take a new one
    // (another user's folder, a read-only mount), and the write would fail
    // only after the run.
    if (auto takes = check_takes_new_file(walked.folder, walked.name); !takes) {
        return std::unexpected(
            OutputFileFailure{"its folder " + quoted(folder) + " takes no new file", std::move(takes.error())});
    }
    return {};
}

// `write_output_file`, a relative `target` walked from `from` when there is
// one.
std::expected<void, OutputFileFailure> write_output_file_from(const OpenDir* from, const stdfs::path& target,
                                                              std::string_view content, Accept accept)
{
    // Walked again now: a link put in the target's place during the run is
    // refused as one put there before it.
    auto landing = checked_landing(from, target, accept);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::descriptor:
        return write_to_descriptor(landing->fd, content);
    case Landing::Kind::others_descriptor:
        return others_descriptor_refused(*landing);
    case Landing::Kind::in_place:
        return write_in_place(*landing->walked, content);
    case Landing::Kind::replace:
        break;
    }
    const Walked& walked = *landing->walked;
    // The folder the walk holds, opened for reading where it may be so that
    // the rename can be flushed; the same folder either way.
    UniqueFd readable(::openat(walked.folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const OpenDir folder = readable ? OpenDir(std::move(readable), walked.folder.path()) : walked.folder;
    // An existing file keeps the mode the walk found it with.
    const std::optional<mode_t> mode =
        walked.entry ? std::optional<mode_t>(walked.status.st_mode & 07777) : std::nullopt;
    auto written = write_file_atomically_by_step(folder, walked.name, content, mode, ModeOf::given);
    if (!written) {
        AtomicWriteFailure& failed = written.error();
        // A mount point the look-up could not tell (an older kernel): the
        // temporary is gone again, and the file is written where it is.
        if (failed.step == AtomicWriteFailure::Step::rename && walked.entry &&
            (failed.error.code == EBUSY || failed.error.code == EXDEV)) {
            return write_in_place(walked, content);
        }
        // The folder held since the check was removed meanwhile: the file
        // goes nowhere else.
        if (failed.error.code == ENOENT && folder.removed()) {
            return removed_folder(folder_of(landing->path));
        }
        const stdfs::path temporary = folder_of(landing->path) / failed.temporary.filename();
        std::string step = failed.step == AtomicWriteFailure::Step::write
                               ? "writing the temporary " + quoted(temporary)
                               : "putting the temporary " + quoted(temporary) + " in its place";
        return std::unexpected(OutputFileFailure{std::move(step), std::move(failed.error)});
    }
    return {};
}

}  // namespace

std::expected<void, OutputFileFailure> check_output_file(const stdfs::path& target, Accept accept)
{
    return check_output_file_from(nullptr, target, accept);
}

std::expected<void, OutputFileFailure> check_output_file(const OpenDir& from, const stdfs::path& target,
                                                         Accept accept)
{
    return check_output_file_from(&from, target, accept);
}

std::expected<void, OutputFileFailure> write_output_file(const stdfs::path& target, std::string_view content,
                                                         Accept accept)
{
    return write_output_file_from(nullptr, target, content, accept);
}

std::expected<void, OutputFileFailure> write_output_file(const OpenDir& from, const stdfs::path& target,
                                                         std::string_view content, Accept accept)
{
    return write_output_file_from(&from, target, content, accept);
}

bool output_reaches(const stdfs::path& target, const stdfs::path& file)
{
    auto landing = landing_of(nullptr, target);
    struct stat named {};
    if (!landing || ::stat(file.c_str(), &named) != 0) {
        return false;
    }
    // Another process's descriptor is refused as a target whatever it is
    // open on.
    if (landing->kind == Landing::Kind::others_descriptor) {
        return false;
    }
    struct stat written {};
    if (landing->kind == Landing::Kind::descriptor) {
        if (::fstat(landing->fd, &written) != 0) {
            return false;
        }
    } else if (landing->walked->entry) {
        written = landing->walked->status;
    } else {
        return false;
    }
    return written.st_dev == named.st_dev && written.st_ino == named.st_ino;
}

bool is_open_as(const stdfs::path& target, int fd)
{
    struct stat named {};
    struct stat open {};
    return ::stat(target.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace platform::fs
