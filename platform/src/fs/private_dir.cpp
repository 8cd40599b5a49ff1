#include "fs/private_dir.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/private.hpp"
#include "fs/private_group.hpp"
#include "fs/temp_dir.hpp"
#include "fs/user_dirs.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr mode_t private_dir_mode = 0700;
constexpr mode_t group_or_other_access = S_IRWXG | S_IRWXO;
constexpr uid_t root_uid = 0;

// What becomes of a folder of ours that its group or others may use.
enum class Loose {
    refuse,   // writable by them: refused
    tighten,  // any access of theirs is taken away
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

// The base, following links, made with its missing parents when asked.
std::expected<UniqueFd, OsError> open_base(const stdfs::path& base, IfMissing missing)
{
    const stdfs::path where = base.empty() ? stdfs::path(".") : base;
    const auto open = [&] { return ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
    int fd = open();
    if (fd < 0 && errno == ENOENT && missing == IfMissing::create) {
        if (auto made = create_private_directories(where); !made) {
            return std::unexpected(std::move(made.error()));
        }
        fd = open();
    }
    if (fd < 0) {
        return std::unexpected(os_error(errno));
    }
    return UniqueFd(fd);
}

// Whether the sticky bit is taken to keep others from our entries: in the
// base, which others may share as they share /tmp; below it nothing is
// shared, and what others could put there is already a trap.
enum class Sticky { protects, ignored };

// What is wrong with a folder that someone besides its owner can put
// entries into, or rename or remove ours from: others, or a group that
// holds other users. Nothing when only its owner can.
std::optional<std::string> loose_writers(const struct stat& info, Sticky sticky)
{
    if (sticky == Sticky::protects && (info.st_mode & S_ISVTX) != 0) {
        return std::nullopt;
    }
    const std::string_view without_sticky = sticky == Sticky::protects ? " without the sticky bit" : "";
    if ((info.st_mode & S_IWOTH) != 0) {
        return fmt::format("is writable by others{} ({})", without_sticky, mode_text(info.st_mode));
    }
    // Under per-user groups a group-writable folder is the user's alone; the
    // group databases are read only when such a folder turns up.
    if ((info.st_mode & S_IWGRP) != 0 && own_private_group() != info.st_gid) {
        return fmt::format("is writable by its group{} ({})", without_sticky, mode_text(info.st_mode));
    }
    return std::nullopt;
}

std::expected<void, OsError> check_base(int fd, const stdfs::path& shown)
{
    auto info = stat_of(fd);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    // Whoever owns the base, or may write into it freely, can rename our
    // folders inside it away and put their own in their place.
    if (info->st_uid != ::geteuid() && info->st_uid != root_uid) {
        return std::unexpected(
            refusal(EACCES, shown, fmt::format("is owned by uid {}, not by you or root", info->st_uid)));
    }
    if (auto loose = loose_writers(*info, Sticky::protects)) {
        return std::unexpected(refusal(EACCES, shown, *loose));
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
            refusal(EACCES, shown, fmt::format("is owned by uid {}, not by you", info->st_uid)));
    }
    if (loose == Loose::refuse) {
        if (auto writers = loose_writers(*info, Sticky::ignored)) {
            return std::unexpected(refusal(EACCES, shown, *writers));
        }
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
        auto next = open_own(dir.fd(), name, shown, Loose::refuse, missing);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        dir = OpenDir(std::move(*next), shown);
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
    auto fd = open_base(base, missing);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    const stdfs::path shown = base.empty() ? stdfs::path(".") : base;
    if (auto checked = check_base(fd->get(), shown); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return open_below(OpenDir(std::move(*fd), base), below, missing);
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
        if (auto secured = private_temp_dir(); !secured) {
            return std::unexpected(std::move(secured.error()));
        }
        return open_private_dir(temp, *ours / below, missing);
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

std::expected<void, OsError> secure_private_directory(const stdfs::path& dir)
{
    stdfs::path normal = dir.lexically_normal();
    if (normal.filename().empty() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    const stdfs::path parent = normal.parent_path();
    auto above = open_base(parent, IfMissing::create);
    if (!above) {
        return std::unexpected(std::move(above.error()));
    }
    auto opened = open_own(above->get(), normal.filename(), dir, Loose::tighten, IfMissing::create);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return {};
}

}  // namespace platform::fs
