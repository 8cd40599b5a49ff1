#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forked_child.hpp"
#include "fs/walk.hpp"
#include "os/unique_fd.hpp"
#include "scratch_dir.hpp"
#include "shared_group.hpp"
#include "walk_hook.hpp"
#include "working_folder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::fs::AtEnd;
using platform::fs::DescriptorNames;
using platform::fs::Missing;
using platform::fs::walk;
using platform::fs::WalkFailure;
using platform::fs::WalkStep;

bool is_root()
{
    return ::geteuid() == 0;
}

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

bool same_file(const struct stat& held, const fs::path& path)
{
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

using ScopedHook = test_support::ScopedWalkHook;

// The walk leads where the kernel's own look-up leads, link by link, and
// says where it stopped when it cannot.
TEST(Walk, LeadsWhereTheKernelsLookUpLeads)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    fs::create_symlink("a/b", dir / "to-b");
    fs::create_symlink(dir / "a" / "b" / "file", dir / "absolute");
    fs::create_symlink("../b/file", dir / "a" / "b" / "up");
    fs::create_symlink("b/new", dir / "a" / "dangling");
    fs::create_symlink("loop", dir / "loop");

    struct Row {
        std::string path;  // below `dir`
        std::string name;  // the last name, links followed; empty: a folder of its own
        fs::path real;     // below `dir`
        bool stands;
    };
    const Row rows[] = {
        {"a/b/file", "file", "a/b/file", true},
        {"to-b/file", "file", "a/b/file", true},
        {"absolute", "file", "a/b/file", true},
        {"a/b/up", "file", "a/b/file", true},
        {"to-b/../b/./file", "file", "a/b/file", true},
        {"a/dangling", "new", "a/b/new", false},
        {"a/b/new", "new", "a/b/new", false},
        {"to-b", "b", "a/b", true},
        {"a/b/..", "", "a", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto walked = walk(dir / row.path);
        ASSERT_TRUE(walked.has_value()) << walked.error().error;
        EXPECT_EQ(walked->name, row.name);
        EXPECT_EQ(walked->real, dir / row.real);
        ASSERT_EQ(static_cast<bool>(walked->entry), row.stands);
        if (row.stands) {
            EXPECT_TRUE(same_file(walked->status, dir / row.real));
        }
        EXPECT_TRUE(walked->folder.reached_by(row.name.empty() ? dir / row.real : (dir / row.real).parent_path()));
    }

    struct Stop {
        std::string path;
        WalkFailure::Kind kind;
        int error;
        std::string named;  // below `dir`
    };
    const Stop stops[] = {
        {"missing/x/file", WalkFailure::Kind::folder, ENOENT, "missing/x/file"},
        {"a/b/file/x", WalkFailure::Kind::folder, ENOTDIR, "a/b/file/x"},
        {"a/dangling/x", WalkFailure::Kind::folder, ENOENT, "a/b/new/x"},
        {"loop", WalkFailure::Kind::lookup, ELOOP, "loop"},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.path);
        auto walked = walk(dir / stop.path);
        ASSERT_FALSE(walked.has_value());
        EXPECT_EQ(walked.error().kind, stop.kind);
        EXPECT_EQ(walked.error().error, stop.error);
        EXPECT_EQ(walked.error().named.lexically_normal(), (dir / stop.named).lexically_normal());
    }
}

// A relative way walked from a folder held starts in that very folder,
// wherever it has been moved and whatever stands at its name or is the
// working folder by then, and is named from the path it was held by; an
// absolute way is walked as ever. The working folder is held with its
// absolute path.
TEST(Walk, ARelativeWayStartsInTheFolderHeld)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "start" / "b");
    std::ofstream(dir / "start" / "b" / "file") << "x";
    fs::create_directory(dir / "elsewhere");

    std::optional<platform::fs::OpenDir> from;
    {
        const test_support::ScopedWorkingFolder in_start(dir / "start");
        ASSERT_TRUE(in_start.entered());
        auto held = platform::fs::hold_working_folder();
        ASSERT_TRUE(held.has_value()) << held.error().message;
        from = std::move(*held);
    }
    EXPECT_EQ(from->path(), dir / "start");
    fs::rename(dir / "start", dir / "moved");
    fs::create_directories(dir / "start" / "b");
    const test_support::ScopedWorkingFolder in_elsewhere(dir / "elsewhere");
    ASSERT_TRUE(in_elsewhere.entered());

    auto walked = walk(*from, "b/file");
    ASSERT_TRUE(walked.has_value()) << walked.error().error;
    ASSERT_TRUE(walked->entry);
    EXPECT_TRUE(same_file(walked->status, dir / "moved" / "b" / "file"));
    EXPECT_EQ(walked->named, "b/file");
    EXPECT_EQ(walked->real, dir / "start" / "b" / "file");

    auto absolute = walk(*from, dir / "start" / "b" / "file");
    ASSERT_TRUE(absolute.has_value()) << absolute.error().error;
    EXPECT_FALSE(absolute->entry);
    EXPECT_TRUE(absolute->folder.reached_by(dir / "start" / "b"));
}

// Missing folders are made private whatever the umask, those that stand are
// left as they are, and a relative way is walked from the working folder.
TEST(Walk, MakesMissingFoldersPrivate)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0755);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const fs::path made = dir / "kept" / ("m" + std::to_string(mask)) / "b" / "c";
        auto walked = walk(made, Missing::make_folders);
        ::umask(before);
        ASSERT_TRUE(walked.has_value()) << walked.error().error;
        EXPECT_TRUE(same_file(walked->status, made));
        for (fs::path part = made; part != dir / "kept"; part = part.parent_path()) {
            EXPECT_EQ(mode_of(part), 0700u) << part;
        }
    }
    EXPECT_EQ(mode_of(dir / "kept"), 0755u);
}

// Whatever is put at the name of a folder just made, before it is opened or
// before its mode is set, is never followed: the mode goes to the folder
// held, and nothing reached through a link planted there changes.
TEST(Walk, ALinkSwappedInForAFolderJustMadeIsNeverFollowed)
{
    struct Row {
        WalkStep at;
        bool made;  // the walk still ends at the folder it made
    };
    for (const Row row : {Row{WalkStep::made, false}, Row{WalkStep::made_opened, true}}) {
        SCOPED_TRACE(static_cast<int>(row.at));
        const test_support::ScratchDir scratch;
        const fs::path dir = fs::canonical(scratch.path());
        std::ofstream(dir / "victim") << "x";
        ::chmod((dir / "victim").c_str(), 0644);
        const fs::path target = dir / "state";
        const ScopedHook hook([&](WalkStep step, const fs::path& path) {
            if (step == row.at && path == target) {
                fs::rename(target, dir / "moved");
                fs::create_symlink(dir / "victim", target);
            }
        });
        const mode_t before = ::umask(022);
        auto walked = walk(target, Missing::make_folders);
        ::umask(before);
        EXPECT_EQ(mode_of(dir / "victim"), 0644u);
        EXPECT_EQ(walked.has_value(), row.made);
        if (walked) {
            EXPECT_TRUE(same_file(walked->status, dir / "moved"));
            EXPECT_EQ(mode_of(dir / "moved"), 0700u);
        } else {
            EXPECT_EQ(walked.error().error, EACCES);
            EXPECT_EQ(walked.error().what, target.string() + " was replaced right after it was made");
        }
    }
}

// The walk names every folder whose entries someone other than this user
// or root may change, in order: one of another user's, or one that others,
// or a group that holds someone else, may write without the sticky bit.
TEST(Walk, NamesTheFoldersOthersMayChange)
{
    if (!is_root()) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    constexpr uid_t OTHER = 4242;
    const gid_t shared = *test_support::shared_group();
    using Who = platform::fs::OpenFolder::Who;
    struct Row {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::optional<Who> open;
    };
    const Row rows[] = {
        {"yours, only you may write", 0755, 0, shared, std::nullopt},
        {"yours, sticky and anyone may write", 01777, 0, shared, std::nullopt},
        {"yours, a group holding others may write", 0775, 0, shared, Who::group},
        {"yours, others may write", 0757, 0, 0, Who::others},
        {"another user's", 0755, OTHER, OTHER, Who::owner},
    };
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / std::to_string(++count);
        fs::create_directories(folder / "below");
        ASSERT_EQ(::chown(folder.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        auto walked = walk(folder / "below" / "file");
        ASSERT_TRUE(walked.has_value());
        if (!row.open) {
            EXPECT_TRUE(walked->open_to_others.empty());
            continue;
        }
        ASSERT_EQ(walked->open_to_others.size(), 1u);
        EXPECT_EQ(walked->open_to_others[0],
                  (platform::fs::OpenFolder{folder, *row.open, row.owner, row.group, row.mode}));
    }

    // Every one on the way, not only the first, however often the walk
    // enters it.
    const fs::path first = dir / "3";
    const fs::path second = first / "below";
    ASSERT_EQ(::chmod(second.c_str(), 0757), 0);
    auto walked = walk(second / ".." / "below" / "file");
    ASSERT_TRUE(walked.has_value());
    std::vector<fs::path> named;
    for (const auto& open : walked->open_to_others) {
        named.push_back(open.path);
    }
    EXPECT_EQ(named, (std::vector<fs::path>{first, second}));
}

// A folder whose group holds no one but its owner (Debian's group of one,
// umask 002) is its owner's alone: another user's link there was not put
// there by anyone else, and a name below it is handed on; the same folder
// with a group that holds someone else is shared. Root's own group 0 is
// never one (container runtimes hand it out unlisted), so the walks are made
// by an account of the machine whose group is its own, in a child process
// that acts as it; the link is given to another user by root first.
TEST(Walk, AGroupOfOneAddsNoWriter)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root, to give a link to another user";
    }
    const auto account = test_support::account_with_group_of_one();
    if (!account) {
        GTEST_SKIP() << "no account of this machine has a group of its own";
    }
    const gid_t shared = *test_support::shared_group();
    const test_support::ScratchDir scratch(test_support::Reach::every_user);
    const fs::path dir = fs::canonical(scratch.path());
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    struct Row {
        const char* name;
        gid_t group;
        bool shared;
    };
    const Row rows[] = {
        {"a group of one", account->gid, false},
        {"a group that holds someone else", shared, true},
    };
    // What the child found wrong, as its exit code.
    enum Wrong { nothing, walked_wrong, not_held, handed_wrong, acting };
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / std::to_string(++count);
        fs::create_directories(folder / "a");
        ASSERT_EQ(::chown(folder.c_str(), account->uid, row.group), 0);
        ASSERT_EQ(::chown((folder / "a").c_str(), account->uid, account->gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        fs::create_symlink("a", folder / "link");
        ASSERT_EQ(::lchown((folder / "link").c_str(), 4242, 4242), 0);

        const int status = wait_status_of([&]() -> int {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(account->gid, account->gid, account->gid) != 0 ||
                ::setresuid(account->uid, account->uid, account->uid) != 0) {
                return acting;
            }
            auto walked = walk(folder / "link" / "file");
            auto held = platform::fs::open_walked_folder(folder / "a", Missing::end, AtEnd::judge);
            if (!held) {
                return not_held;
            }
            auto handed = platform::fs::path_to_hand_on(*held);
            if (!row.shared) {
                if (!walked || walked->real != folder / "a" / "file" || !walked->open_to_others.empty()) {
                    return walked_wrong;
                }
                return handed && *handed == folder / "a" ? nothing : handed_wrong;
            }
            const std::string planted =
                "the link `" + (folder / "link").string() + "` belongs to uid 4242, in a folder its group may write";
            if (walked || walked.error().kind != WalkFailure::Kind::planted || walked.error().what != planted) {
                return walked_wrong;
            }
            return !handed && handed.error().message ==
                                  folder.string() + " is writable by its group (mode 0775), so another user could "
                                                    "make that name lead to a file of theirs"
                       ? nothing
                       : handed_wrong;
        });
        EXPECT_TRUE(exited_with(status, nothing));
    }
}

// A name below a folder is handed to another program only when nobody but
// this user or root can make it lead elsewhere: no folder on the way, the
// folder itself included, may be renamed or filled by anyone else, and the
// way must still lead to the folder held.
TEST(Walk, HandsOnAPathOnlyWhereNobodyElseCanChangeTheWay)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string lead = ", so another user could make that name lead to a file of theirs";
    // How a row's folders are shared: by mode alone, through a group that
    // holds someone else, or by belonging to another user.
    enum class Shared { by_mode, group, owner };
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> folders;  // made in turn below `dir`
        std::string path;                                     // handed on, below `dir`
        std::optional<std::string> refused;                   // the open folder below `dir`, and why
        Shared shared = Shared::by_mode;
    };
    const Row rows[] = {
        {"only yours to change", {{"mine", 0755}, {"mine/a", 0700}}, "mine/a", std::nullopt},
        {"below a sticky folder anyone may write", {{"sticky", 01777}, {"sticky/a", 0755}}, "sticky/a", std::nullopt},
        {"through a link of yours", {{"real", 0755}, {"real/a", 0700}}, "link/a", std::nullopt},
        {"below a folder its group may write", {{"group", 0775}, {"group/a", 0700}}, "group/a",
         "group is writable by its group (mode 0775)", Shared::group},
        {"below a folder others may write", {{"others", 0757}, {"others/a", 0700}}, "others/a",
         "others is writable by others (mode 0757)"},
        {"the folder itself its group may write", {{"end", 0755}, {"end/a", 0770}}, "end/a",
         "end/a is writable by its group (mode 0770)", Shared::group},
        {"below another user's folder", {{"theirs", 0755}, {"theirs/a", 0700}}, "theirs/a",
         "theirs is owned by uid 4242", Shared::owner},
    };
    fs::create_directory_symlink(dir / "real", dir / "link");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.shared == Shared::owner && !is_root()) ||
            (row.shared == Shared::group && !test_support::shared_group())) {
            continue;
        }
        for (const auto& [folder, mode] : row.folders) {
            fs::create_directory(dir / folder);
            if (row.shared == Shared::group) {
                ASSERT_TRUE(test_support::share_with_group(dir / folder));
            }
            ASSERT_EQ(::chmod((dir / folder).c_str(), mode), 0);
        }
        if (row.shared == Shared::owner) {
            ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
        }
        auto held = platform::fs::open_walked_folder(dir / row.path, Missing::end, AtEnd::judge);
        ASSERT_TRUE(held.has_value()) << held.error().message;
        auto handed = platform::fs::path_to_hand_on(*held);
        if (!row.refused) {
            ASSERT_TRUE(handed.has_value()) << handed.error().message;
            EXPECT_EQ(*handed, dir / row.path);
            continue;
        }
        ASSERT_FALSE(handed.has_value());
        EXPECT_EQ(handed.error().code, EACCES);
        EXPECT_EQ(handed.error().message, (dir / *row.refused).string() + lead);
    }

    // A way that no longer leads to the folder held: renamed away (by this
    // user, who may), and another put in its place.
    auto held = platform::fs::open_walked_folder(dir / "mine/a", Missing::end, AtEnd::judge);
    ASSERT_TRUE(held.has_value());
    fs::rename(dir / "mine/a", dir / "mine/away");
    fs::create_directory(dir / "mine/a");
    auto handed = platform::fs::path_to_hand_on(*held);
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error().message, (dir / "mine/a").string() + " was replaced after it was checked");
}

// Asked to, the walk stops at a name of a process's descriptors, however
// the way reaches it, and says which and whether it is another process's,
// without following it to the file behind it; a descriptor's name is never
// walked as a folder, and a name in a descriptor folder that names none
// (procfs writes no leading zero) is no new file's. A name that only looks
// like one outside procfs is walked as any other name. Not asked to, the
// walk follows such a name as the link it is.
TEST(Walk, StopsAtAProcesssDescriptorsWhenAsked)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    const fs::path log = dir / "run.log";
    std::ofstream(log) << "an earlier line\n";
    const platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string number = std::to_string(fd.get());
    const std::string self = std::to_string(::getpid());
    fs::create_symlink("/proc/self/fd/" + number, dir / "to-fd");
    fs::create_symlink("/dev/fd", dir / "to-fds");
    fs::create_directories(dir / "proc" / self / "fd");
    std::ofstream(dir / "proc" / self / "fd" / number) << "a look-alike\n";
    // Another process holding the same file at the same number.
    const WaitingChild other;
    ASSERT_GT(other.pid(), 0);
    const std::string theirs = std::to_string(other.pid());
    fs::create_symlink("/proc/" + theirs + "/fd/" + number, dir / "to-theirs");
    fs::create_symlink("/proc/" + theirs, dir / "their-folder");

    struct Row {
        std::string path;
        std::optional<int> descriptor;
        std::optional<std::string> other_process;
        fs::path stands;  // when no descriptor: the file the walk holds
    };
    const Row rows[] = {
        {"/dev/fd/" + number, fd.get(), std::nullopt, {}},
        {"/proc/self/fd/" + number, fd.get(), std::nullopt, {}},
        {"/proc/thread-self/fd/" + number, fd.get(), std::nullopt, {}},
        {"/proc/" + self + "/fd/" + number, fd.get(), std::nullopt, {}},
        {"/proc/" + self + "/task/" + std::to_string(::gettid()) + "/fd/" + number, fd.get(), std::nullopt, {}},
        {"/dev/stdout", 1, std::nullopt, {}},
        {(dir / "to-fd").string(), fd.get(), std::nullopt, {}},
        {(dir / "to-fds" / number).string(), fd.get(), std::nullopt, {}},
        {(dir / "proc" / self / "fd" / number).string(), std::nullopt, std::nullopt,
         dir / "proc" / self / "fd" / number},
        {"/proc/" + theirs + "/fd/" + number, fd.get(), theirs, {}},
        {"/proc/" + theirs + "/task/" + theirs + "/fd/" + number, fd.get(), theirs, {}},
        {(dir / "to-theirs").string(), fd.get(), theirs, {}},
        {(dir / "their-folder/fd" / number).string(), fd.get(), theirs, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto walked = walk(row.path, Missing::end, AtEnd::judge, DescriptorNames::stopped);
        ASSERT_TRUE(walked.has_value()) << walked.error().error << " " << walked.error().what;
        EXPECT_EQ(walked->descriptor, row.descriptor);
        EXPECT_EQ(walked->other_process, row.other_process);
        if (row.descriptor) {
            EXPECT_FALSE(walked->entry);
            EXPECT_EQ(walked->name, std::to_string(*row.descriptor));
        } else {
            ASSERT_TRUE(walked->entry);
            EXPECT_TRUE(same_file(walked->status, row.stands));
        }
        auto followed = walk(row.path);
        ASSERT_TRUE(followed.has_value());
        EXPECT_FALSE(followed->descriptor);
    }

    struct Stop {
        std::string path;
        WalkFailure::Kind kind;
        int error;
        std::string what;
    };
    const Stop stops[] = {
        {"/dev/fd/" + number + "/x", WalkFailure::Kind::folder, ENOTDIR,
         "`/proc/" + self + "/fd/" + number + "` names descriptor " + number + ", not a folder"},
        {"/proc/" + theirs + "/fd/" + number + "/..", WalkFailure::Kind::folder, ENOTDIR,
         "`/proc/" + theirs + "/fd/" + number + "` names descriptor " + number + ", not a folder"},
        {"/proc/self/fd/0" + number, WalkFailure::Kind::lookup, ENOENT,
         "`/proc/" + self + "/fd/0" + number + "` names no descriptor"},
        {(dir / "their-folder/fd/x").string(), WalkFailure::Kind::lookup, ENOENT,
         "`/proc/" + theirs + "/fd/x` names no descriptor"},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.path);
        auto walked = walk(stop.path, Missing::end, AtEnd::judge, DescriptorNames::stopped);
        ASSERT_FALSE(walked.has_value());
        EXPECT_EQ(walked.error().kind, stop.kind);
        EXPECT_EQ(walked.error().error, stop.error);
        EXPECT_EQ(walked.error().what, stop.what);
    }
    auto through = walk("/dev/fd/" + number);
    ASSERT_TRUE(through.has_value() && through->entry);
    EXPECT_TRUE(same_file(through->status, log)) << "followed, the name leads to the file behind the descriptor";
}

}  // namespace
