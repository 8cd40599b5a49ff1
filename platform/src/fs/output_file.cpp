#include "fs/output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel itself follows before it gives up.
constexpr int MAX_LINKS = 40;

// Where a whole-file write of a target lands.
struct Landing {
    enum class Kind {
        replace,     // a regular file, existing or new, at `path` (links followed)
        in_place,    // something that is written, never replaced
        directory,   // nothing can be written there
        descriptor,  // a descriptor already open, `fd`
    };
    Kind kind;
    stdfs::path path;
    int fd = -1;
    mode_t type = 0;  // the file type found there (S_IFMT bits), 0 for nothing yet
};

std::unexpected<OutputFileFailure> failure(std::string step, int error)
{
    return std::unexpected(OutputFileFailure{std::move(step), os_error(error)});
}

std::string quoted(const stdfs::path& path)
{
    return "`" + path.string() + "`";
}

// Whether `folder` is this process's own folder of descriptors:
// /proc/<pid>/fd, or /proc/<pid>/task/<tid>/fd, which is what /dev/fd,
// /proc/self/fd and /proc/thread-self/fd lead to.
bool is_own_descriptor_folder(const stdfs::path& folder)
{
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) {
        return false;
    }
    const stdfs::path own = stdfs::path("/proc") / std::to_string(::getpid());
    const stdfs::path path(real.get());
    return path == own / "fd" || (path.parent_path().parent_path() == own / "task" && path.filename() == "fd");
}

std::optional<int> descriptor_number(std::string_view name)
{
    int number = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number < 0) {
        return std::nullopt;
    }
    return number;
}

// The descriptor `target` names when it is one of this process's own
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), directly or
// through symbolic links. Followed to the end as links instead, such a name
// leads to the file behind the descriptor, which would then be replaced
// instead of written where the descriptor stands (at its end, when it
// appends).
std::optional<int> descriptor_named(const stdfs::path& target)
{
    stdfs::path path = target;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
        if (auto number = descriptor_number(path.filename().native()); number && is_own_descriptor_folder(folder)) {
            return number;
        }
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return std::nullopt;
        }
        std::error_code error;
        const stdfs::path next = stdfs::read_symlink(path, error);
        if (error) {
            return std::nullopt;
        }
        path = next.is_absolute() ? next : folder / next;
    }
    return std::nullopt;
}

stdfs::path folder_of(const stdfs::path& file)
{
    return file.has_parent_path() ? file.parent_path() : stdfs::path(".");
}

// Whether the file `path` (no link) is the root of a mount of its own, such
// as a file bind-mounted onto another. Its device number tells nothing: a
// bind mount from the same file system keeps it, and on overlayfs a file's
// may differ from its folder's with no mount between them. A kernel too old
// to say (before 5.8) answers false; the rename's EBUSY then says it.
bool is_mount_point(const stdfs::path& path)
{
    struct statx file {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &file) != 0) {
        return false;
    }
    if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct statx folder {};
    return (file.stx_mask & STATX_MNT_ID) != 0 &&
           ::statx(AT_FDCWD, folder_of(path).c_str(), AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &folder) == 0 &&
           (folder.stx_mask & STATX_MNT_ID) != 0 && folder.stx_mnt_id != file.stx_mnt_id;
}

// A name of a descriptor lands on the descriptor. Any other symbolic link
// is followed to the file it leads to, so that the file is replaced and the
// link stays; a link to nothing yet leads to where the new file will be.
std::expected<Landing, OutputFileFailure> landing_of(const stdfs::path& target)
{
    if (const auto fd = descriptor_named(target)) {
        return Landing{Landing::Kind::descriptor, target, *fd};
    }
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        const mode_t type = status.st_mode & S_IFMT;
        if (S_ISDIR(status.st_mode)) {
            return Landing{Landing::Kind::directory, target, -1, type};
        }
        if (!S_ISREG(status.st_mode)) {
            return Landing{Landing::Kind::in_place, target, -1, type};
        }
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
        if (!real) {
            return failure("looking it up", errno);
        }
        const stdfs::path path(real.get());
        // A file mounted onto another (a container's `-v file:file`) cannot
        // be renamed over: the rename would fail only after a whole run.
        const Landing::Kind kind = is_mount_point(path) ? Landing::Kind::in_place : Landing::Kind::replace;
        return Landing{kind, path, -1, type};
    }
    // Nothing there: the folder check says why when the folder is missing
    // or is no folder.
    if (errno != ENOENT && errno != ENOTDIR) {
        return failure("looking it up", errno);
    }
    stdfs::path path = target;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return Landing{Landing::Kind::replace, path};
        }
        std::error_code error;
        const stdfs::path next = stdfs::read_symlink(path, error);
        if (error) {
            return failure("looking it up", error.value());
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return failure("looking it up", ELOOP);
}

// What stands in a folder that others may write (mode o+w, as /tmp) or its
// group may (a team's folder, 0775 or 2770) may have been put there by any
// of them: a link into a folder of this user's own, a file of theirs. The
// kernel's own guard against such links (fs.protected_symlinks) covers only
// sticky folders anyone may write, is off on many machines and containers,
// and never sees a link that is read and followed here by name. Its rule
// holds here for every such folder: what belongs to this user or to the
// folder's owner is followed and written, since a writer of the folder may
// replace an entry but never make one that is not theirs, and the owner
// could put anything there anyway. Who the group holds cannot be known
// without listing every account, so a folder its group may write counts as
// shared even when the group is this user's own private one.
//
// Who may write `folder` ("others", "its group") when the entry there that
// belongs to `owner` is refused; nothing when it is followed and written.
std::optional<std::string_view> other_writers(const stdfs::path& folder, uid_t owner)
{
    struct stat status {};
    if (owner == ::geteuid() || ::stat(folder.c_str(), &status) != 0 || owner == status.st_uid) {
        return std::nullopt;
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        return "others";
    }
    if ((status.st_mode & S_IWGRP) != 0) {
        return "its group";
    }
    return std::nullopt;
}

// Walks the way to `target` as the kernel would, link by link, and refuses
// a link met in a folder its group or others may write, and what stands at
// the end of the way in such a folder, unless it belongs to this user or to
// the folder's owner. A name that is not there yet ends the walk, as
// nothing was planted at it; the other checks say what else stands in the
// way.
std::expected<void, OutputFileFailure> check_shared_folders(const stdfs::path& target)
{
    stdfs::path folder("/");
    if (target.is_relative()) {
        const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
        if (!here) {
            return {};
        }
        folder = here.get();
    }
    // The names still to walk, the next one last.
    std::vector<std::string> names;
    const auto walk_next = [&names](const std::string& path) {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            if (const std::string part = path.substr(start, end - start); !part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    walk_next(target.native());
    for (int links = 0; !names.empty();) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == "..") {
            folder = folder.parent_path();
            continue;
        }
        const stdfs::path entry = folder / name;
        struct stat found {};
        if (::lstat(entry.c_str(), &found) != 0) {
            return {};
        }
        const bool link = S_ISLNK(found.st_mode);
        if (link || names.empty()) {
            if (const auto writers = other_writers(folder, found.st_uid)) {
                const std::string what = (link ? "the link " : "") + quoted(entry);
                return failure(what + " belongs to uid " + std::to_string(found.st_uid) + ", in a folder " +
                                   std::string(*writers) + " may write",
                               EPERM);
            }
        }
        if (!link) {
            folder = entry;
            continue;
        }
        std::error_code error;
        const stdfs::path next = stdfs::read_symlink(entry, error);
        if (error || ++links > MAX_LINKS) {
            return {};
        }
        if (next.is_absolute()) {
            folder = "/";
        }
        walk_next(next.native());
    }
    return {};
}

std::string descriptor_step(int fd)
{
    return "descriptor " + std::to_string(fd);
}

// A descriptor is written only when it is open for writing; what it is
// (a file, a pipe, a terminal) is the user's choice, as without `--output`.
std::expected<void, OutputFileFailure> check_descriptor(int fd)
{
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
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0) {
        return self == 0;
    }
    return (capabilities[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

std::expected<void, OutputFileFailure> write_in_place(const stdfs::path& target, std::string_view content)
{
    // O_TRUNC empties a regular file (one mounted in place) and leaves
    // anything else alone. A device is opened without waiting, for a
    // carrier or anything else.
    constexpr int flags_to_open = O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::open(target.c_str(), flags_to_open | O_NONBLOCK));
    // A FIFO nobody reads yet refuses that: it is opened again, waiting for
    // its reader, as a shell's `>` waits. A signal that ends the process
    // ends the wait with it; any other handled signal lets the wait go on.
    struct stat named {};
    if (!fd && errno == ENXIO && ::stat(target.c_str(), &named) == 0 && S_ISFIFO(named.st_mode)) {
        do {
            fd.reset(::open(target.c_str(), flags_to_open));
        } while (!fd && errno == EINTR);
    }
    if (!fd) {
        return failure("opening it", errno);
    }
    // Writes then wait for a slow reader instead of failing with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure("opening it", errno);
    }
    if (auto written = write_all(fd.get(), content); !written) {
        return std::unexpected(OutputFileFailure{"writing to it", std::move(written.error())});
    }
    // A file is on disk once this returns, as one replaced through a
    // temporary is; a device or a FIFO has nothing to flush.
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && ::fsync(fd.get()) != 0) {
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

// Where `target` lands, once what shared folders hold on the way passes
// `check_shared_folders` and the landing is one `accept` takes. A
// descriptor's name is written where the descriptor stands, whatever its
// links: what the user's own shell opened is theirs.
std::expected<Landing, OutputFileFailure> checked_landing(const stdfs::path& target, Accept accept)
{
    auto landing = landing_of(target);
    if (!landing) {
        return landing;
    }
    if (landing->kind != Landing::Kind::descriptor) {
        if (auto own = check_shared_folders(target); !own) {
            return std::unexpected(std::move(own.error()));
        }
    }
    if (auto taken = accepted(*landing, accept); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    return landing;
}

}  // namespace

std::expected<void, OutputFileFailure> check_regular_target(const stdfs::path& target)
{
    auto landing = checked_landing(target, Accept::regular_files);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    if (landing->kind == Landing::Kind::directory) {
        return failure("", EISDIR);
    }
    return {};
}

std::expected<void, OutputFileFailure> check_output_file(const stdfs::path& target, Accept accept)
{
    auto landing = checked_landing(target, accept);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::descriptor:
        return check_descriptor(landing->fd);
    case Landing::Kind::in_place:
        if (::faccessat(AT_FDCWD, landing->path.c_str(), W_OK, AT_EACCESS) != 0) {
            return failure("", errno);
        }
        // A device may refuse the open whatever its mode says: /dev/tty
        // without a controlling terminal (a cron job, a service), a driver
        // whose hardware is gone. Found now, not after the run. A FIFO is
        // not opened here: its reader may come only later.
        if (landing->type == S_IFCHR || landing->type == S_IFBLK) {
            const UniqueFd device(::open(landing->path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!device) {
                return failure("opening it", errno);
            }
        }
        return {};
    case Landing::Kind::replace:
        break;
    }
    // The temporary is made in the file's folder and renamed there.
    const stdfs::path folder = folder_of(landing->path);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return failure("its folder " + quoted(folder), errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return failure("its folder " + quoted(folder), ENOTDIR);
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return failure("its folder " + quoted(folder), errno);
    }
    // A sticky folder (as /tmp is) refuses the rename over another user's
    // file whatever the file's mode allows.
    struct stat file {};
    if ((status.st_mode & S_ISVTX) != 0 && ::stat(landing->path.c_str(), &file) == 0 &&
        !may_replace_in_sticky_folder(file, status)) {
        return failure("it belongs to another user, in the sticky folder " + quoted(folder), EPERM);
    }
    return {};
}

std::expected<void, OutputFileFailure> write_output_file(const stdfs::path& target, std::string_view content,
                                                         Accept accept)
{
    // Checked again now: a link put in the target's place during the run
    // is refused as one put there before it.
    auto landing = checked_landing(target, accept);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::descriptor:
        return write_to_descriptor(landing->fd, content);
    case Landing::Kind::in_place:
        return write_in_place(landing->path, content);
    case Landing::Kind::replace:
        break;
    }
    auto written = write_file_atomically_by_step(landing->path, content);
    if (!written) {
        AtomicWriteFailure& failed = written.error();
        // A mount point the look-up could not tell (an older kernel): the
        // temporary is gone again, and the file is written where it is.
        if (failed.step == AtomicWriteFailure::Step::rename &&
            (failed.error.code == EBUSY || failed.error.code == EXDEV)) {
            return write_in_place(landing->path, content);
        }
        std::string step = failed.step == AtomicWriteFailure::Step::write
                               ? "writing the temporary " + quoted(failed.temporary)
                               : "putting the temporary " + quoted(failed.temporary) + " in its place";
        return std::unexpected(OutputFileFailure{std::move(step), std::move(failed.error)});
    }
    return {};
}

bool output_reaches(const stdfs::path& target, const stdfs::path& file)
{
    auto landing = landing_of(target);
    struct stat named {};
    if (!landing || ::stat(file.c_str(), &named) != 0) {
        return false;
    }
    struct stat written {};
    const int found = landing->kind == Landing::Kind::descriptor ? ::fstat(landing->fd, &written)
                                                                   : ::stat(landing->path.c_str(), &written);
    return found == 0 && written.st_dev == named.st_dev && written.st_ino == named.st_ino;
}

bool is_open_as(const stdfs::path& target, int fd)
{
    struct stat named {};
    struct stat open {};
    return ::stat(target.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace platform::fs
