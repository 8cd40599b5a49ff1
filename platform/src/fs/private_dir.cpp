#include "fs/private_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/temp_dir.hpp"
#include "fs/user_dirs.hpp"
#include "fs/walk.hpp"
#include "os/account_files.hpp"
#include "os/user_namespace.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr mode_t private_dir_mode = 0700;
constexpr mode_t group_or_other_access = S_IRWXG | S_IRWXO;
constexpr uid_t root_uid = 0;

// What becomes of a folder of ours that its group or others may use.
enum class Loose {
    check,    // left to `check_own`
    tighten,  // any access of theirs is taken away
};

// What the base is to the folder asked for.
enum class BaseRole {
    above,  // our folders lie below it
    holds,  // it is the folder asked for: what we read lies in it
};

OsError refusal(int code, const stdfs::path& dir, std::string_view what)
{
    return OsError{code, fmt::format("{} {}", dir.string(), what)};
}

std::string mode_text(mode_t mode)
{
    return fmt::format("mode {:04o}", mode & 07777);
}

std::expected<struct stat, OsError> stat_of(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error(errno));
    }
    return info;
}

// The base, walked (`walk`): a link on the way is followed unless it lies
// in a folder its group or others may write and belongs to someone other
// than this user or that folder's owner, and a missing folder, the base
// too, is made in the folder above it, held, when asked. The base itself
// is judged by its caller.
std::expected<OpenDir, OsError> open_base(const stdfs::path& base, IfMissing missing)
{
    return open_walked_folder(base, missing == IfMissing::create ? Missing::make_folders : Missing::end,
                              AtEnd::links_only);
}

// What is wrong with a base that our folders lie below, when anything is.
//
// Whoever may write the base can remove or rename what lies in it, but can
// neither make a folder that belongs to us nor write into ours, and each of
// ours is opened through the one above it without following a link: they
// cannot make us read anything of theirs. So the base's group is not
// judged; under umask 002 or `chmod g=u` (as container images set folders
// for an arbitrary user of group 0) it may write. A base that another user
// owns, or that everyone may write without the sticky bit, is still not
// the user's place to keep state: they can take it away at will.
std::optional<std::string> loose_place(const struct stat& info)
{
    if (info.st_uid != ::geteuid() && info.st_uid != root_uid) {
        return fmt::format("is owned by {}, not by you or root", os::owner_named_with_mend(info.st_uid));
    }
    if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return fmt::format("is writable by others without the sticky bit ({})", mode_text(info.st_mode));
    }
    return std::nullopt;
}

// What is wrong with the first entry of `dir` (a folder aside) that someone
// else may have put there or changed: one that is neither ours nor root's,
// or a file that its group or others may write. Nothing when there is none.
std::expected<std::optional<std::string>, OsError> loose_entry(const OpenDir& dir)
{
    auto names = dir.entries();
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    for (const std::string& name : *names) {
        auto info = dir.status(name);
        if (!info) {
            if (info.error().code == ENOENT) {
                continue;  // removed since it was listed
            }
            return std::unexpected(std::move(info.error()));
        }
        // A folder is checked when it is opened, if ever.
        if (S_ISDIR(info->st_mode)) {
            continue;
        }
        if (info->st_uid != ::geteuid() && info->st_uid != root_uid) {
            return fmt::format("an entry of {}", os::owner_named_with_mend(info->st_uid));
        }
        // A link's mode means nothing; a group that holds no one but the
        // file's owner (ours or root's) adds no writer.
        if (!S_ISLNK(info->st_mode) &&
            ((info->st_mode & S_IWOTH) != 0 ||
             ((info->st_mode & S_IWGRP) != 0 && !os::group_of_one(info->st_gid, info->st_uid)))) {
            return fmt::format("a file its group or others may write ({})", mode_text(info->st_mode));
        }
    }
    return std::nullopt;
}

// Checks `dir`, a folder of ours, which holds what we read: refused when
// others may write it.
//
// One that its group may write (0775 from `mkdir -p` under umask 002, 0770
// after `chmod g=u`) has that write taken away, which is ours to do and
// costs nothing, so the group's members are not looked up for it. What a
// member of the group may have done before stays, so a
// folder that its group or others can enter at all is used only while
// nothing in it can be someone else's doing: no entry of another user, no
// file that they may write (as `chmod -R g=u` leaves every file). That is
// looked at each time, not only when the write is taken away: a folder
// refused once stays refused until the user mends it. The folders quorvel
// makes (0700) are entered by no one else and need no look.
std::expected<void, OsError> check_own(const OpenDir& dir, const stdfs::path& shown)
{
    auto info = stat_of(dir.fd());
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    const mode_t mode = info->st_mode & 07777;
    if ((mode & S_IWOTH) != 0) {
        return std::unexpected(refusal(EACCES, shown, fmt::format("is writable by others ({})", mode_text(mode))));
    }
    // Taken away first: nothing new can then be put in while we look.
    if ((mode & S_IWGRP) != 0 && ::fchmod(dir.fd(), mode & ~S_IWGRP) != 0) {
        return std::unexpected(os_error(errno));
    }
    if ((mode & (S_IXGRP | S_IXOTH)) == 0) {
        return {};
    }
    auto loose = loose_entry(dir);
    if (!loose) {
        return std::unexpected(std::move(loose.error()));
    }
    if (*loose) {
        const std::string was =
            (mode & S_IWGRP) != 0 ? fmt::format("was writable by its group ({}) and ", mode_text(mode)) : "";
        return std::unexpected(refusal(EACCES, shown, was + "holds " + **loose));
    }
    return {};
}

std::expected<void, OsError> check_base(const OpenDir& base, const stdfs::path& shown, BaseRole role)
{
    auto info = stat_of(base.fd());
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (role == BaseRole::above) {
        if (auto loose = loose_place(*info)) {
            return std::unexpected(refusal(EACCES, shown, *loose));
        }
        return {};
    }
    // The base is the folder asked for: whoever may write it could put in
    // what we read, sticky bit or not, so it is judged as a folder of ours.
    // It may also be root's, when no one else may write it: we cannot take
    // anyone's write away from root's folder.
    if (info->st_uid == ::geteuid()) {
        return check_own(base, shown);
    }
    if (info->st_uid != root_uid) {
        return std::unexpected(
            refusal(EACCES, shown,
                    fmt::format("is owned by {}, not by you or root", os::owner_named_with_mend(info->st_uid))));
    }
    if ((info->st_mode & S_IWOTH) != 0) {
        return std::unexpected(
            refusal(EACCES, shown, fmt::format("is writable by others ({})", mode_text(info->st_mode))));
    }
    // A group of root's alone adds no writer.
    if ((info->st_mode & S_IWGRP) != 0 && !os::group_of_one(info->st_gid, info->st_uid)) {
        return std::unexpected(
            refusal(EACCES, shown, fmt::format("is writable by its group ({})", mode_text(info->st_mode))));
    }
    return {};
}

// The folder `name` inside the open directory `parent`, which is ours: made
// when missing and asked, opened without following a link, then checked.
std::expected<UniqueFd, OsError> open_own(int parent, const stdfs::path& name, const stdfs::path& shown,
                                          Loose loose, IfMissing missing)
{
    bool created = false;
    if (missing == IfMissing::create) {
        if (::mkdirat(parent, name.c_str(), private_dir_mode) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A link or a file fails alike here; say which it is.
        struct stat info {};
        if ((error == ENOTDIR || error == ELOOP) && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) {
                return std::unexpected(refusal(EACCES, shown, "is a symbolic link"));
            }
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(refusal(ENOTDIR, shown, "is not a directory"));
            }
        }
        return std::unexpected(os_error(error));
    }
    UniqueFd dir(fd);
    auto info = stat_of(dir.get());
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (info->st_uid != ::geteuid()) {
        return std::unexpected(
            refusal(EACCES, shown, fmt::format("is owned by {}, not by you", os::owner_named_with_mend(info->st_uid))));
    }
    const bool tighten = loose == Loose::tighten && (info->st_mode & group_or_other_access) != 0;
    // mkdir's mode passes through the umask, which may narrow it below what
    // we need ourselves; a folder we made must be exactly private.
    const bool narrowed = created && (info->st_mode & 07777) != private_dir_mode;
    if ((tighten || narrowed) && ::fchmod(dir.get(), private_dir_mode) != 0) {
        return std::unexpected(os_error(errno));
    }
    return dir;
}

std::expected<OpenDir, OsError> open_below(OpenDir dir, const stdfs::path& below, IfMissing missing)
{
    for (const auto& name : below) {
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == ".." || name.has_root_directory()) {
            // It would lead out of the folders checked so far.
            return std::unexpected(os_error(EINVAL));
        }
        const stdfs::path shown = dir.shown(name);
        auto next = open_own(dir.fd(), name, shown, Loose::check, missing);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        dir = OpenDir(std::move(*next), shown);
        if (auto checked = check_own(dir, shown); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    return dir;
}

// The part of `dir` below `base`, when `dir` lies within it; an empty path
// when `dir` is `base` itself. An empty `base` is the working directory.
std::optional<stdfs::path> part_below(const stdfs::path& dir, const stdfs::path& base)
{
    const stdfs::path normal = dir.lexically_normal();
    const stdfs::path root = base.lexically_normal();
    stdfs::path below;
    if (root.empty() || root == ".") {
        if (normal.is_absolute()) {
            return std::nullopt;
        }
        below = normal;
    } else {
        if (normal.is_absolute() != root.is_absolute()) {
            return std::nullopt;
        }
        below = normal.lexically_relative(root);
        if (below.empty()) {
            return std::nullopt;
        }
    }
    if (below == ".") {
        return stdfs::path();
    }
    if (*below.begin() == "..") {
        return std::nullopt;
    }
    return below;
}

}  // namespace

std::expected<OpenDir, OsError> open_private_dir(const stdfs::path& base, const stdfs::path& below,
                                                 IfMissing missing)
{
    auto opened = open_base(base, missing);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    const stdfs::path shown = base.empty() ? stdfs::path(".") : base;
    const bool nothing_below =
        std::ranges::all_of(below, [](const stdfs::path& name) { return name.empty() || name == "."; });
    OpenDir dir(std::move(*opened));
    if (auto checked = check_base(dir, shown, nothing_below ? BaseRole::holds : BaseRole::above); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return open_below(std::move(dir), below, missing);
}

std::expected<OpenDir, OsError> open_private_dir(const OpenDir& parent, const stdfs::path& below, IfMissing missing)
{
    return open_below(parent, below, missing);
}

std::expected<OpenDir, OsError> open_state_dir(const stdfs::path& root, const stdfs::path& below, IfMissing missing,
                                               const std::optional<stdfs::path>& base)
{
    const stdfs::path temp = private_temp_dir_path();
    if (auto ours = part_below(root, temp)) {
        auto secured = private_temp_dir(missing);
        if (!secured) {
            return std::unexpected(std::move(secured.error()));
        }
        return open_below(std::move(*secured), *ours / below, missing);
    }
    for (const auto& candidate : {base, local_data_dir()}) {
        if (!candidate) {
            continue;
        }
        if (auto ours = part_below(root, *candidate)) {
            return open_private_dir(*candidate, *ours / below, missing);
        }
    }
    return open_private_dir(root, below, missing);
}

std::expected<OpenDir, OsError> secure_private_directory(const OpenDir& parent, const stdfs::path& name,
                                                         IfMissing missing)
{
    // Judged before anything is made there: nothing of ours is left in a
    // folder that is not ours to keep it in.
    if (auto checked = check_base(parent, parent.path(), BaseRole::above); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const stdfs::path shown = parent.shown(name);
    auto opened = open_own(parent.fd(), name, shown, Loose::tighten, missing);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return OpenDir(std::move(*opened), shown);
}

}  // namespace platform::fs
