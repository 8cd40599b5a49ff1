#include "fs/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/account_files.hpp"
#include "os/open_at_start.hpp"
#include "os/user_namespace.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel itself follows before it gives up.
constexpr int most_links = 40;
// How often a missing name is looked up again when making it finds it
// made meanwhile: enough for any honest race, finite against a loop that
// makes and removes it.
constexpr int most_remakes = 8;
constexpr mode_t private_dir_mode = 0700;
// What `mkdir -p` asks for; the umask takes its share.
constexpr mode_t user_dir_mode = 0777;
constexpr uid_t root_uid = 0;

WalkHook& hook()
{
    static WalkHook installed;
    return installed;
}

std::unexpected<WalkFailure> stopped(WalkFailure::Kind kind, stdfs::path named, int error, std::string what = {})
{
    return std::unexpected(WalkFailure{kind, std::move(named), error, std::move(what)});
}

// The parts of `path` in walking order, last first, so that the next one
// is at the back; "." parts and empty ones (repeated slashes) left out.
void push_parts(std::vector<std::string>& names, std::string_view path)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (const std::string_view part = path.substr(start, end - start); !part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    names.insert(names.end(), parts.rbegin(), parts.rend());
}

// The names not walked yet, joined onto `named` lexically.
stdfs::path with_rest(stdfs::path named, const std::vector<std::string>& names)
{
    for (auto part = names.rbegin(); part != names.rend(); ++part) {
        named /= *part;
    }
    return named;
}

std::expected<std::string, int> link_target(int link)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = ::readlinkat(link, "", target.data(), target.size());
        if (got < 0) {
            return std::unexpected(errno);
        }
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Who may write the folder whose status is `folder` ("others", "its
// group") when an entry there that belongs to `owner` is refused; nothing
// when it is followed and written. What stands in a folder that others may
// write, or its group, may have been put there by any of them: a link into
// a folder of this user's own, a file of theirs. The kernel's own guard
// against such links covers only sticky folders anyone may write, is off on
// many machines and containers, and never sees a link read here. Its rule
// holds here for every such folder: what belongs to this user or to the
// folder's owner is taken, since a writer of the folder may replace an
// entry but never make one that is not theirs, and the owner could put
// anything there anyway. A group that holds no one but the folder's owner
// (the group of one that Debian and Ubuntu give every account, with umask
// 002) adds no writer: its folder is its owner's alone. An owner that this
// user namespace does not map is never taken for the folder's: every such
// owner shows as the same overflow uid, the host's root and any other user.
std::optional<std::string_view> other_writers(const struct stat& folder, uid_t owner)
{
    if (owner == ::geteuid() || (owner == folder.st_uid && !os::unmapped_owner(owner))) {
        return std::nullopt;
    }
    if ((folder.st_mode & S_IWOTH) != 0) {
        return "others";
    }
    if ((folder.st_mode & S_IWGRP) != 0 && !os::group_of_one(folder.st_gid, folder.st_uid)) {
        return "its group";
    }
    return std::nullopt;
}

// Who other than this user or root may change the entries of the folder
// `path`, whose status is `folder`, when anyone may: its owner, or whoever
// may write it without the sticky bit, which keeps them to their own. Its
// group is asked about only when it may write.
std::optional<OpenFolder> open_to_others(const stdfs::path& path, const struct stat& folder)
{
    const auto open = [&](OpenFolder::Who who) {
        return OpenFolder{path, who, folder.st_uid, folder.st_gid, static_cast<mode_t>(folder.st_mode & 07777)};
    };
    if (folder.st_uid != ::geteuid() && folder.st_uid != root_uid) {
        return open(OpenFolder::Who::owner);
    }
    if ((folder.st_mode & S_ISVTX) != 0) {
        return std::nullopt;
    }
    if ((folder.st_mode & S_IWOTH) != 0) {
        return open(OpenFolder::Who::others);
    }
    if ((folder.st_mode & S_IWGRP) != 0 && !os::group_of_one(folder.st_gid, folder.st_uid)) {
        return open(OpenFolder::Who::group);
    }
    return std::nullopt;
}

// Whether `name` is a number as procfs writes a process's or a thread's.
bool numbered(const stdfs::path& name)
{
    const std::string& text = name.native();
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A process's descriptor folder, held by the walk.
struct DescriptorFolder {
    // The process as its /proc folder is numbered, when it is another one
    // than this process.
    std::optional<std::string> other_process;
};

// Whether the descriptor folder held as `folder` lists this process's own
// descriptors, whichever procfs it lies on: the entry of the very number
// `folder` holds leads back to that folder. A procfs mounted a second time
// (`mount -t proc proc /mnt/p`) is a file system of its own, whose process
// folders are other objects than those of /proc/self; one mounted for
// another pid namespace numbers this process otherwise than getpid() does.
// Another process's entry of that number is one of its own descriptors,
// never this folder, and one this process may not inspect cannot be
// looked up at all.
bool lists_own_descriptors(int folder)
{
    struct stat held {};
    struct stat through {};
    return ::fstat(folder, &held) == 0 && ::fstatat(folder, std::to_string(folder).c_str(), &through, 0) == 0 &&
           held.st_dev == through.st_dev && held.st_ino == through.st_ino;
}

// Whether the folder held as `folder`, at `real`, is a process's descriptor
// folder: /proc/<pid>/fd, or /proc/<pid>/task/<tid>/fd, on procfs, which
// /dev/fd, /proc/self/fd and /proc/thread-self/fd lead to for this process.
// The process folder it lies in is compared with /proc/self as objects, not
// by number, since a /proc mounted for another pid namespace numbers this
// process otherwise than getpid() does; where that tells them apart, the
// folder is still this process's when it lists its own descriptors (a
// second procfs). Held by the walk, the folder's entry in /proc stays the
// one its process had.
std::optional<DescriptorFolder> descriptor_folder(int folder, const stdfs::path& real)
{
    if (real.filename() != "fd") {
        return std::nullopt;
    }
    const stdfs::path above = real.parent_path();
    const bool in_task = above.parent_path().filename() == "task";
    const stdfs::path process = in_task ? above.parent_path().parent_path() : above;
    struct statfs file_system {};
    if (!numbered(above.filename()) || !numbered(process.filename()) || ::fstatfs(folder, &file_system) != 0 ||
        file_system.f_type != PROC_SUPER_MAGIC) {
        return std::nullopt;
    }
    const UniqueFd held(::openat(folder, in_task ? "../../.." : "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat held_status {};
    struct stat self_status {};
    if (held && self && ::fstat(held.get(), &held_status) == 0 && ::fstat(self.get(), &self_status) == 0 &&
        held_status.st_dev == self_status.st_dev && held_status.st_ino == self_status.st_ino) {
        return DescriptorFolder{};
    }
    if (lists_own_descriptors(folder)) {
        return DescriptorFolder{};
    }
    return DescriptorFolder{process.filename().string()};
}

// The working folder's absolute path, or "." where it has none.
stdfs::path working_folder_path()
{
    const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    return here ? stdfs::path(here.get()) : stdfs::path(".");
}

// The walk's state: the folder it stands in, held, and the ways to it.
class Walk {
public:
    // A relative `path` is walked from `from` when there is one, else from
    // the working folder.
    Walk(const stdfs::path& path, Missing missing, AtEnd at_end, DescriptorNames descriptors, const OpenDir* from)
        : missing_(missing), at_end_(at_end), descriptors_(descriptors), absolute_(path.is_absolute()), from_(from)
    {
        push_parts(names_, path.native());
        if (absolute_) {
            named_ = real_ = "/";
        } else if (from_ != nullptr) {
            real_ = from_->path();
        } else {
            real_ = working_folder_path();
        }
    }

    std::expected<Walked, WalkFailure> run()
    {
        const int start = absolute_           ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : from_ != nullptr ? ::fcntl(from_->fd(), F_DUPFD_CLOEXEC, 0)
                                             : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (auto entered = enter(start); !entered) {
            return stopped(WalkFailure::Kind::lookup, named_, entered.error());
        }
        int links = 0;
        int remakes = 0;
        while (!names_.empty()) {
            std::string name = std::move(names_.back());
            names_.pop_back();
            if (name == "..") {
                if (auto entered = enter(::openat(folder_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)); !entered) {
                    return stopped(WalkFailure::Kind::lookup, named_ / "..", entered.error());
                }
                named_ /= "..";
                real_ = real_.parent_path();
                continue;
            }
            const bool last = names_.empty();
            if (descriptors_ == DescriptorNames::stopped) {
                if (auto holder = descriptor_folder(folder_.get(), real_)) {
                    return at_descriptor(std::move(name), last, std::move(holder->other_process));
                }
            }
            UniqueFd entry(::openat(folder_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!entry && errno == ENOENT && missing_ != Missing::end) {
                auto made = make(name);
                if (!made && made.error().error == EEXIST && ++remakes < most_remakes) {
                    names_.push_back(std::move(name));  // made by someone else meanwhile: looked at again
                    continue;
                }
                if (!made) {
                    return std::unexpected(std::move(made.error()));
                }
                entry = std::move(*made);
            }
            if (!entry) {
                const int error = errno;
                if (error == ENOENT && last) {
                    return ended(std::move(name), UniqueFd(), {});
                }
                const auto kind = error == ENOENT || error == ENOTDIR ? WalkFailure::Kind::folder
                                                                      : WalkFailure::Kind::lookup;
                return stopped(kind, with_rest(named_ / name, names_), error);
            }
            struct stat status {};
            if (::fstat(entry.get(), &status) != 0) {
                return stopped(WalkFailure::Kind::lookup, with_rest(named_ / name, names_), errno);
            }
            const bool link = S_ISLNK(status.st_mode);
            // Anyone who may write a folder without the sticky bit may rename
            // any entry of it, so a folder found there may have been put in
            // place by any of them, as a link may. In a sticky folder only an
            // entry's owner may rename it, and a folder there is entered.
            const bool planted_folder = S_ISDIR(status.st_mode) && (folder_status_.st_mode & S_ISVTX) == 0;
            if (link || planted_folder || (last && at_end_ == AtEnd::judge)) {
                if (const auto writers = other_writers(folder_status_, status.st_uid)) {
                    const std::string lead = link ? "the link `" : S_ISDIR(status.st_mode) ? "the folder `" : "`";
                    // A file judged at the end is one to be replaced, which
                    // in a sticky folder takes its owner, the folder's or
                    // root: outside this user namespace an ordinary user is
                    // still none of them, so running there mends nothing.
                    const bool replaced_in_sticky_folder =
                        !link && !S_ISDIR(status.st_mode) && (folder_status_.st_mode & S_ISVTX) != 0;
                    const std::string owner = replaced_in_sticky_folder ? os::owner_named(status.st_uid)
                                                                        : os::owner_named_with_mend(status.st_uid);
                    return stopped(WalkFailure::Kind::planted, with_rest(named_ / name, names_), EPERM,
                                   fmt::format("{}{}` belongs to {}, in a folder {} may write", lead,
                                               (real_ / name).string(), owner, *writers));
                }
            }
            walk_step(WalkStep::looked_up, real_ / name);
            if (link) {
                if (++links > most_links) {
                    return stopped(WalkFailure::Kind::lookup, with_rest(named_ / name, names_), ELOOP);
                }
                auto target = link_target(entry.get());
                if (!target) {
                    return stopped(WalkFailure::Kind::lookup, with_rest(named_ / name, names_), target.error());
                }
                if (target->starts_with('/')) {
                    if (auto entered = enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); !entered) {
                        return stopped(WalkFailure::Kind::lookup, *target, entered.error());
                    }
                    named_ = real_ = "/";
                }
                push_parts(names_, *target);
                continue;
            }
            if (last) {
                return ended(std::move(name), std::move(entry), status);
            }
            if (!S_ISDIR(status.st_mode)) {
                return stopped(WalkFailure::Kind::folder, with_rest(named_ / name, names_), ENOTDIR);
            }
            named_ /= name;
            real_ /= name;
            if (auto entered = enter(entry.release()); !entered) {
                return stopped(WalkFailure::Kind::lookup, named_, entered.error());
            }
        }
        // The way ended at a folder of its own: it is both the folder and
        // what stands there.
        UniqueFd itself(::openat(folder_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!itself) {
            return stopped(WalkFailure::Kind::lookup, named_, errno);
        }
        return ended({}, std::move(itself), folder_status_);
    }

private:
    // Stands in the folder open as `fd` from now on.
    std::expected<void, int> enter(int fd)
    {
        if (fd < 0) {
            return std::unexpected(errno);
        }
        folder_.reset(fd);
        if (::fstat(fd, &folder_status_) != 0) {
            return std::unexpected(errno);
        }
        if (auto open = open_to_others(real_, folder_status_)) {
            note_open(std::move(*open));
        }
        return {};
    }

    // Notes a folder others may change, once however often it is entered.
    void note_open(OpenFolder open)
    {
        if (std::ranges::find(open_to_others_, open.path, &OpenFolder::path) == open_to_others_.end()) {
            open_to_others_.push_back(std::move(open));
        }
    }

    // Makes the missing folder `name` in the folder held and opens it.
    // EEXIST when someone else made the name meanwhile.
    std::expected<UniqueFd, WalkFailure> make(const std::string& name)
    {
        const stdfs::path named = with_rest(named_ / name, names_);
        const bool private_folder = missing_ == Missing::make_folders;
        if (::mkdirat(folder_.get(), name.c_str(), private_folder ? private_dir_mode : user_dir_mode) != 0) {
            return stopped(WalkFailure::Kind::lookup, named, errno);
        }
        walk_step(WalkStep::made, real_ / name);
        // Whatever stands at the name now is judged, never followed: a link
        // put there since is refused, and a folder of someone else's too.
        UniqueFd made(::openat(folder_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) {
            const int error = errno;
            const bool replaced = error == ELOOP || error == ENOTDIR;
            return stopped(WalkFailure::Kind::lookup, named, replaced ? EACCES : error,
                           replaced ? fmt::format("{} was replaced right after it was made", (real_ / name).string())
                                    : std::string());
        }
        struct stat status {};
        if (::fstat(made.get(), &status) != 0) {
            return stopped(WalkFailure::Kind::lookup, named, errno);
        }
        if (status.st_uid != ::geteuid()) {
            return stopped(WalkFailure::Kind::lookup, named, EACCES,
                           fmt::format("{} was replaced right after it was made", (real_ / name).string()));
        }
        walk_step(WalkStep::made_opened, real_ / name);
        // mkdir's mode passes through the umask, which may narrow it below
        // what we need ourselves; a private folder we made must be exactly
        // private.
        if (private_folder && (status.st_mode & 07777) != private_dir_mode &&
            ::fchmod(made.get(), private_dir_mode) != 0) {
            return stopped(WalkFailure::Kind::lookup, named, errno);
        }
        return made;
    }

    // The walk's end at `name` in a process's descriptor folder. Followed,
    // such a name would lead to the file behind the descriptor, which would
    // then be replaced instead of written where the descriptor stands (at
    // its end, when it appends), or to a name made of a pipe's link text
    // ("pipe:[…]"); walked as a folder, to one the descriptor is not.
    std::expected<Walked, WalkFailure> at_descriptor(std::string name, bool last,
                                                     std::optional<std::string> other_process)
    {
        const std::string shown = (real_ / name).string();
        const auto number = descriptor_number(name);
        if (!number) {
            return stopped(WalkFailure::Kind::lookup, with_rest(named_ / name, names_), ENOENT,
                           fmt::format("`{}` names no descriptor", shown));
        }
        if (!last) {
            return stopped(WalkFailure::Kind::folder, with_rest(named_ / name, names_), ENOTDIR,
                           fmt::format("`{}` names descriptor {}, not a folder", shown, *number));
        }
        return ended(std::move(name), UniqueFd(), {}, number, std::move(other_process));
    }

    std::expected<Walked, WalkFailure> ended(std::string name, UniqueFd entry, const struct stat& status,
                                             std::optional<int> descriptor = std::nullopt,
                                             std::optional<std::string> other_process = std::nullopt)
    {
        Walked walked{
            .folder = OpenDir(std::move(folder_), real_),
            .name = name,
            .entry = std::move(entry),
            .status = status,
            .descriptor = descriptor,
            .other_process = std::move(other_process),
            .named = name.empty() ? named_ : named_ / name,
            .real = name.empty() ? real_ : real_ / name,
            .open_to_others = std::move(open_to_others_),
        };
        return walked;
    }

    Missing missing_;
    AtEnd at_end_;
    DescriptorNames descriptors_;
    bool absolute_;
    const OpenDir* from_;
    std::vector<std::string> names_;  // the names still to walk, the next one last
    UniqueFd folder_;
    struct stat folder_status_ {};
    stdfs::path named_;
    stdfs::path real_;
    std::vector<OpenFolder> open_to_others_;
};

}  // namespace

std::expected<Walked, WalkFailure> walk(const stdfs::path& path, Missing missing, AtEnd at_end,
                                        DescriptorNames descriptors)
{
    return Walk(path, missing, at_end, descriptors, nullptr).run();
}

std::expected<Walked, WalkFailure> walk(const OpenDir& from, const stdfs::path& path, Missing missing, AtEnd at_end,
                                        DescriptorNames descriptors)
{
    return Walk(path, missing, at_end, descriptors, &from).run();
}

std::expected<OpenDir, OsError> hold_working_folder()
{
    UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) {
        return std::unexpected(os_error(errno));
    }
    return OpenDir(std::move(here), working_folder_path());
}

OsError walk_error(const WalkFailure& failure)
{
    if (failure.what.empty()) {
        return os_error(failure.error);
    }
    return OsError{failure.error, failure.what};
}

std::expected<OpenDir, OsError> open_walked_folder(const stdfs::path& path, Missing missing, AtEnd at_end)
{
    auto walked = walk(path.empty() ? stdfs::path(".") : path, missing, at_end);
    if (!walked) {
        return std::unexpected(walk_error(walked.error()));
    }
    if (!walked->entry) {
        return std::unexpected(os_error(ENOENT));
    }
    if (!S_ISDIR(walked->status.st_mode)) {
        return std::unexpected(os_error(ENOTDIR));
    }
    auto opened = reopen(*walked, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return OpenDir(std::move(*opened), path);
}

std::expected<stdfs::path, HandOnRefusal> way_to_hand_on(const OpenDir& dir)
{
    const auto refused = [](OsError error, std::vector<OpenFolder> open = {}) {
        return std::unexpected(HandOnRefusal{std::move(error), std::move(open)});
    };
    std::error_code error;
    const stdfs::path given = stdfs::absolute(dir.path(), error);
    if (error) {
        return refused(os_error(error.value()));
    }
    // "." parts only: a ".." after a link leads elsewhere than where
    // dropping it lexically would.
    stdfs::path absolute;
    for (const stdfs::path& part : given) {
        if (!part.empty() && part != ".") {
            absolute /= part;
        }
    }
    auto walked = walk(absolute, Missing::end, AtEnd::links_only);
    if (!walked) {
        return refused(walk_error(walked.error()));
    }
    // The walk judged the folders it went through; the folder at its end,
    // whose entries the name below it is looked up in, counts as well.
    std::vector<OpenFolder> open = std::move(walked->open_to_others);
    if (walked->entry && S_ISDIR(walked->status.st_mode) &&
        std::ranges::find(open, walked->real, &OpenFolder::path) == open.end()) {
        if (auto end = open_to_others(walked->real, walked->status)) {
            open.push_back(std::move(*end));
        }
    }
    if (!open.empty()) {
        const OpenFolder& first = open.front();
        std::string why = fmt::format("{} {}, so another user could make that name lead to a file of theirs",
                                      first.path.string(), first.why());
        return refused(OsError{EACCES, std::move(why)}, std::move(open));
    }
    struct stat held {};
    if (::fstat(dir.fd(), &held) != 0) {
        return refused(os_error(errno));
    }
    if (!walked->entry || walked->status.st_dev != held.st_dev || walked->status.st_ino != held.st_ino) {
        return refused(OsError{EACCES, fmt::format("{} was replaced after it was checked", absolute.string())});
    }
    return absolute;
}

std::expected<stdfs::path, OsError> path_to_hand_on(const OpenDir& dir)
{
    auto handed = way_to_hand_on(dir);
    if (!handed) {
        return std::unexpected(std::move(handed.error().error));
    }
    return std::move(*handed);
}

std::expected<UniqueFd, OsError> reopen(const Walked& walked, int flags)
{
    walk_step(WalkStep::opening_in_place, walked.real);
    UniqueFd opened(::open(fmt::format("/proc/self/fd/{}", walked.entry.get()).c_str(), flags | O_CLOEXEC));
    if (opened || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        if (!opened) {
            return std::unexpected(os_error(errno));
        }
        return opened;
    }
    opened.reset(::openat(walked.folder.fd(), walked.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        return std::unexpected(os_error(errno));
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (status.st_dev != walked.status.st_dev || status.st_ino != walked.status.st_ino) {
        return std::unexpected(os_error(ESTALE));
    }
    return opened;
}

void set_walk_hook(WalkHook installed)
{
    hook() = std::move(installed);
}

void walk_step(WalkStep step, const stdfs::path& path)
{
    if (const WalkHook& installed = hook()) {
        installed(step, path);
    }
}

}  // namespace platform::fs
