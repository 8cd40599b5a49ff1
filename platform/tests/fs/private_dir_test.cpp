#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/private_dir.hpp"
#include "fs/temp_dir.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"
#include "shared_group.hpp"
#include "walk_hook.hpp"

using test_support::ScopedEnv;
using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using platform::fs::IfMissing;

// A user id that is not ours: nobody's; and a group of other users.
constexpr uid_t other_uid = 65534;
constexpr gid_t others_gid = 65534;

bool can_give_away()
{
    return ::geteuid() == 0;
}

// What a row needs beyond a folder of its own.
enum class Needs {
    nothing,
    another_user,  // to give a folder away: root only
    shared_group,  // a group that holds someone else, to give a folder (`test_support::shared_group`)
    group_of_one,  // this user's own group holding no one else, as Debian gives every account
};

bool in_group_of_one()
{
    return test_support::own_group_of_one();
}

void share_group(const fs::path& path)
{
    ASSERT_TRUE(test_support::share_with_group(path)) << path;
}

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

void make_dir(const fs::path& path, mode_t mode)
{
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void give_away(const fs::path& path)
{
    ASSERT_EQ(::lchown(path.c_str(), other_uid, other_uid), 0) << path;
}

void give_group(const fs::path& path, gid_t gid)
{
    ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(-1), gid), 0) << path;
}

struct Refusal {
    int code;
    std::string message;  // with {base} standing for the base folder
};

struct Row {
    const char* name;
    // Prepares the base folder it is given.
    std::function<void(const fs::path&)> plant;
    std::optional<Refusal> refused;
    Needs needs = Needs::nothing;
};

std::string with_base(std::string text, const fs::path& base)
{
    const std::string marker = "{base}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), base.string());
    }
    return text;
}

// Whether `row` cannot be tried here, saying so when it cannot.
bool cannot_try(const Row& row)
{
    if (row.needs == Needs::another_user && !can_give_away()) {
        std::cout << "skipped \"" << row.name << "\": only root can give a folder to another user\n";
        return true;
    }
    if (row.needs == Needs::shared_group && !test_support::shared_group()) {
        std::cout << "skipped \"" << row.name << "\": this user can give a folder no group that holds others\n";
        return true;
    }
    if (row.needs == Needs::group_of_one && !in_group_of_one()) {
        std::cout << "skipped \"" << row.name << "\": this user's group holds others\n";
        return true;
    }
    return false;
}

// A base for `row`, made 0700 as `name` in `scratch` and prepared.
fs::path planted_base(const ScratchDir& scratch, const char* name, const Row& row)
{
    const fs::path base = scratch / name;
    make_dir(base, 0700);
    row.plant(base);
    return base;
}

void expect_refusal(const std::expected<platform::fs::OpenDir, platform::OsError>& opened, const Row& row,
                    const fs::path& base)
{
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error().code, row.refused->code) << row.name;
    EXPECT_EQ(opened.error().message, with_base(row.refused->message, base)) << row.name;
}

TEST(PrivateDir, ChecksEveryFolderOnTheWay)
{
    const Row rows[] = {
        {"nothing there yet", [](const fs::path&) {}, std::nullopt},
        {"ours, readable by others",
         [](const fs::path& base) {
             make_dir(base / "quorvel", 0755);
             make_dir(base / "quorvel/watch/p1", 0755);
         },
         std::nullopt},
        {"a link on the way",
         [](const fs::path& base) {
             make_dir(base / "elsewhere", 0700);
             fs::create_directory_symlink(base / "elsewhere", base / "quorvel");
         },
         Refusal{EACCES, "{base}/quorvel is a symbolic link"}},
        {"a link at the end",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch", 0700);
             make_dir(base / "elsewhere", 0700);
             fs::create_directory_symlink(base / "elsewhere", base / "quorvel/watch/p1");
         },
         Refusal{EACCES, "{base}/quorvel/watch/p1 is a symbolic link"}},
        {"a file on the way",
         [](const fs::path& base) { std::ofstream(base / "quorvel") << "x"; },
         Refusal{ENOTDIR, "{base}/quorvel is not a directory"}},
        {"writable by others",
         [](const fs::path& base) { make_dir(base / "quorvel/watch", 0777); },
         Refusal{EACCES, "{base}/quorvel/watch is writable by others (mode 0777)"}},
        {"writable by others only",
         [](const fs::path& base) { make_dir(base / "quorvel/watch", 0757); },
         Refusal{EACCES, "{base}/quorvel/watch is writable by others (mode 0757)"}},
        // Whoever the group holds, it can no longer write once checked; what
        // is in such a folder must all be ours.
        {"writable by a group of other users",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch", 0770);
             give_group(base / "quorvel/watch", others_gid);
             std::ofstream(base / "quorvel/watch/ours") << "x";
         },
         std::nullopt, Needs::another_user},
        // What `mkdir -p` makes under umask 002, and `chmod g=u` after it.
        {"writable by its group",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch/p1", 0775);
             for (const char* part : {"quorvel", "quorvel/watch", "quorvel/watch/p1"}) {
                 ::chmod((base / part).c_str(), 0775);
             }
             ::chmod((base / "quorvel/watch").c_str(), 02770);
         },
         std::nullopt},
        {"writable by its group, holding an entry of another user",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch/p1", 0775);
             std::ofstream(base / "quorvel/watch/p1/s1.json") << "{}";
             give_away(base / "quorvel/watch/p1/s1.json");
         },
         Refusal{EACCES, "{base}/quorvel/watch/p1 was writable by its group (mode 0775) and holds an entry of uid 65534"},
         Needs::another_user},
        // As `chmod -R g=u` leaves a file: the group could have changed it.
        {"writable by its group, holding a file its group may write",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch", 0770);
             std::ofstream(base / "quorvel/watch/s1.json") << "{}";
             share_group(base / "quorvel/watch/s1.json");
             ::chmod((base / "quorvel/watch/s1.json").c_str(), 0660);
         },
         Refusal{EACCES, "{base}/quorvel/watch was writable by its group (mode 0770) and holds a file its group or "
                         "others may write (mode 0660)"},
         Needs::shared_group},
        {"entered by its group, holding a file its group may write",
         [](const fs::path& base) {
             make_dir(base / "quorvel", 0750);
             std::ofstream(base / "quorvel/judge-defaults-v1.toml") << "mode = \"bypass\"";
             share_group(base / "quorvel/judge-defaults-v1.toml");
             ::chmod((base / "quorvel/judge-defaults-v1.toml").c_str(), 0620);
         },
         Refusal{EACCES, "{base}/quorvel holds a file its group or others may write (mode 0620)"}, Needs::shared_group},
        // Under umask 002 with a group of one's own: nobody else could.
        {"writable by its group, holding a file its group of one may write",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch", 0775);
             std::ofstream(base / "quorvel/watch/s1.json") << "{}";
             ::chmod((base / "quorvel/watch/s1.json").c_str(), 0664);
         },
         std::nullopt, Needs::group_of_one},
        {"holding a file others may write, in a group of one",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch", 0755);
             std::ofstream(base / "quorvel/watch/s1.json") << "{}";
             ::chmod((base / "quorvel/watch/s1.json").c_str(), 0666);
         },
         Refusal{EACCES, "{base}/quorvel/watch holds a file its group or others may write (mode 0666)"},
         Needs::group_of_one},
        {"private, holding a file its group may write",
         [](const fs::path& base) {
             make_dir(base / "quorvel", 0700);
             std::ofstream(base / "quorvel/judge-defaults-v1.toml") << "mode = \"bypass\"";
             ::chmod((base / "quorvel/judge-defaults-v1.toml").c_str(), 0666);
         },
         std::nullopt},
        {"writable by its group, holding a link of another user",
         [](const fs::path& base) {
             make_dir(base / "quorvel", 0770);
             fs::create_directory_symlink(base / "elsewhere", base / "quorvel/watch");
             give_away(base / "quorvel/watch");
         },
         Refusal{EACCES, "{base}/quorvel was writable by its group (mode 0770) and holds an entry of uid 65534"},
         Needs::another_user},
        {"sticky but writable by others",
         [](const fs::path& base) { make_dir(base / "quorvel", 01777); },
         Refusal{EACCES, "{base}/quorvel is writable by others (mode 1777)"}},
        {"owned by another user",
         [](const fs::path& base) {
             make_dir(base / "quorvel", 0700);
             give_away(base / "quorvel");
         },
         Refusal{EACCES, "{base}/quorvel is owned by uid 65534, not by you"}, Needs::another_user},
        {"owned by another user at the end",
         [](const fs::path& base) {
             make_dir(base / "quorvel/watch/p1", 0700);
             give_away(base / "quorvel/watch/p1");
         },
         Refusal{EACCES, "{base}/quorvel/watch/p1 is owned by uid 65534, not by you"}, Needs::another_user},
        {"a link owned by another user",
         [](const fs::path& base) {
             make_dir(base / "elsewhere", 0700);
             give_away(base / "elsewhere");
             fs::create_directory_symlink(base / "elsewhere", base / "quorvel");
             give_away(base / "quorvel");
         },
         Refusal{EACCES, "{base}/quorvel is a symbolic link"}, Needs::another_user},
        // The base is the user's choice: links to it are followed, its group
        // may write, anyone may when it is sticky.
        {"base writable by its group",
         [](const fs::path& base) { ::chmod(base.c_str(), 0775); },
         std::nullopt},
        {"base writable by a group of other users",
         [](const fs::path& base) {
             give_group(base, others_gid);
             ::chmod(base.c_str(), 02775);
         },
         std::nullopt, Needs::another_user},
        {"base writable by a group of other users, sticky",
         [](const fs::path& base) {
             give_group(base, others_gid);
             ::chmod(base.c_str(), 01775);
         },
         std::nullopt, Needs::another_user},
        {"base writable by all, sticky", [](const fs::path& base) { ::chmod(base.c_str(), 01777); }, std::nullopt},
        {"base writable by all",
         [](const fs::path& base) { ::chmod(base.c_str(), 0777); },
         Refusal{EACCES, "{base} is writable by others without the sticky bit (mode 0777)"}},
        {"base owned by another user",
         [](const fs::path& base) { give_away(base); },
         Refusal{EACCES, "{base} is owned by uid 65534, not by you or root"}, Needs::another_user},
    };
    for (const auto& row : rows) {
        if (cannot_try(row)) {
            continue;
        }
        ScratchDir scratch;
        const fs::path base = planted_base(scratch, "state", row);
        const auto opened = platform::fs::open_private_dir(base, "quorvel/watch/p1", IfMissing::create);
        if (!row.refused) {
            ASSERT_TRUE(opened) << row.name << ": " << opened.error().message;
            for (const char* part : {"quorvel", "quorvel/watch", "quorvel/watch/p1"}) {
                EXPECT_FALSE(mode_of(base / part) & (S_IWGRP | S_IWOTH)) << row.name << ": " << part;
            }
            struct stat by_fd {};
            struct stat by_path {};
            ASSERT_EQ(::fstat(opened->fd(), &by_fd), 0);
            ASSERT_EQ(::stat((base / "quorvel/watch/p1").c_str(), &by_path), 0);
            EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << row.name << ": the folder opened is the one asked for";
            continue;
        }
        expect_refusal(opened, row, base);
        if (opened) {
            continue;
        }
        // Taking the group's write away leaves what may have been done.
        EXPECT_FALSE(platform::fs::open_private_dir(base, "quorvel/watch/p1", IfMissing::create))
            << row.name << ": refused again";
        if (fs::is_directory(base / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(base / "elsewhere")) << row.name << ": nothing made through the link";
        }
    }
}

// With nothing below it the base is the folder asked for, where what is
// read lies: whoever may write it could plant that, the sticky bit
// notwithstanding.
TEST(PrivateDir, ABaseWithNothingBelowIsCheckedAsOurs)
{
    const Row rows[] = {
        {"ours", [](const fs::path&) {}, std::nullopt},
        {"writable by its group", [](const fs::path& base) { ::chmod(base.c_str(), 0775); }, std::nullopt},
        {"writable by others, sticky",
         [](const fs::path& base) { ::chmod(base.c_str(), 01777); },
         Refusal{EACCES, "{base} is writable by others (mode 1777)"}},
        {"writable by its group, holding an entry of another user",
         [](const fs::path& base) {
             ::chmod(base.c_str(), 02770);
             std::ofstream(base / "s1.json") << "{}";
             give_away(base / "s1.json");
         },
         Refusal{EACCES, "{base} was writable by its group (mode 2770) and holds an entry of uid 65534"},
         Needs::another_user},
        {"owned by another user",
         [](const fs::path& base) { give_away(base); },
         Refusal{EACCES, "{base} is owned by uid 65534, not by you or root"}, Needs::another_user},
    };
    for (const auto& row : rows) {
        if (cannot_try(row)) {
            continue;
        }
        ScratchDir scratch;
        const fs::path base = planted_base(scratch, "journal", row);
        const auto opened = platform::fs::open_private_dir(base, "", IfMissing::create);
        if (!row.refused) {
            ASSERT_TRUE(opened) << row.name << ": " << opened.error().message;
            EXPECT_FALSE(mode_of(base) & (S_IWGRP | S_IWOTH)) << row.name;
            continue;
        }
        expect_refusal(opened, row, base);
    }
}

TEST(PrivateDir, FoldersItMakesArePrivateWhateverTheUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{0277}}) {
        const mode_t old = ::umask(mask);
        ScratchDir scratch;
        const auto opened = platform::fs::open_private_dir(scratch / "new-base", "quorvel/history", IfMissing::create);
        ::umask(old);
        ASSERT_TRUE(opened) << opened.error().message;
        for (const char* part : {"new-base", "new-base/quorvel", "new-base/quorvel/history"}) {
            EXPECT_EQ(mode_of(scratch / part), 0700u) << "umask " << mask << ": " << part;
        }
    }
}

TEST(PrivateDir, MakesNothingWhenAskedNotTo)
{
    ScratchDir scratch;
    make_dir(scratch / "state", 0700);
    const auto missing = platform::fs::open_private_dir(scratch / "state", "tavrin/sessions", IfMissing::fail);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(fs::is_empty(scratch / "state"));
    const auto no_base = platform::fs::open_private_dir(scratch / "none", "", IfMissing::fail);
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(scratch / "none"));
}

TEST(PrivateDir, ALinkToTheBaseIsFollowed)
{
    ScratchDir scratch;
    make_dir(scratch / "real", 0700);
    fs::create_directory_symlink(scratch / "real", scratch / "state");
    const auto opened = platform::fs::open_private_dir(scratch / "state", "quorvel", IfMissing::create);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(fs::is_directory(scratch / "real/quorvel"));
}

// The way to a base that is not there yet is walked, and each missing
// folder made in the one held above it: a link on the way that lies in a
// folder its group or others may write is followed only when it is ours or
// that folder's owner's, as a member of the group could have put it there
// to send our state where it leads.
TEST(PrivateDir, TheWayToAMissingBaseFollowsOnlyLinksNoOneElseCouldPlant)
{
    struct Way {
        const char* name;
        mode_t home_mode;
        bool link_given_away;
        std::optional<std::string> refused;  // with {base} for the folder the link lies in
        Needs needs = Needs::nothing;
        bool home_shared = false;  // the home's group holds others
    };
    const Way ways[] = {
        {"another user's link in a folder its group may write", 0775, true,
         "the link `{base}/.local` belongs to uid 65534, in a folder its group may write", Needs::another_user, true},
        {"another user's link in a sticky folder all may write", 01777, true,
         "the link `{base}/.local` belongs to uid 65534, in a folder others may write", Needs::another_user},
        {"our own link in a folder its group may write", 0775, false, std::nullopt},
        {"another user's link in a folder only we may write", 0755, true, std::nullopt, Needs::another_user},
        // Nobody but us could have put it there.
        {"another user's link in a folder of our group of one", 0775, true, std::nullopt, Needs::group_of_one},
    };
    for (const Way& way : ways) {
        if (way.link_given_away && !can_give_away()) {
            std::cout << "skipped \"" << way.name << "\": only root can give a link to another user\n";
            continue;
        }
        if (way.needs == Needs::group_of_one && !in_group_of_one()) {
            std::cout << "skipped \"" << way.name << "\": this user's group holds others\n";
            continue;
        }
        SCOPED_TRACE(way.name);
        ScratchDir scratch;
        const fs::path dir = fs::canonical(scratch.path());
        const fs::path home = dir / "home";
        make_dir(home, way.home_mode);
        if (way.home_shared) {
            share_group(home);
            ::chmod(home.c_str(), way.home_mode);
        }
        make_dir(dir / "elsewhere", 0755);
        fs::create_directory_symlink(dir / "elsewhere", home / ".local");
        if (way.link_given_away) {
            give_away(home / ".local");
        }
        const auto opened = platform::fs::open_private_dir(home / ".local/state", "quorvel", IfMissing::create);
        if (way.refused) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code, EPERM);
            EXPECT_EQ(opened.error().message, with_base(*way.refused, home));
            EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "nothing made where the link leads";
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(fs::is_directory(dir / "elsewhere/state/quorvel"));
    }
}

// A link put in place of the base just made, before it is opened or before
// its mode is set, is never followed: nothing it leads to has its mode
// changed, and what is made below goes into the folder made.
TEST(PrivateDir, ALinkSwappedInForABaseJustMadeIsNeverFollowed)
{
    struct Row {
        platform::fs::WalkStep at;
        bool made;  // the folder made is still the base opened
    };
    for (const Row row : {Row{platform::fs::WalkStep::made, false}, Row{platform::fs::WalkStep::made_opened, true}}) {
        SCOPED_TRACE(static_cast<int>(row.at));
        ScratchDir scratch;
        const fs::path dir = fs::canonical(scratch.path());
        std::ofstream(dir / "victim") << "x";
        ::chmod((dir / "victim").c_str(), 0644);
        const fs::path base = dir / "state";
        bool swapped = false;
        const test_support::ScopedWalkHook hook([&](platform::fs::WalkStep step, const fs::path& path) {
            if (step == row.at && path == base && !swapped) {
                swapped = true;
                fs::rename(base, dir / "moved");
                fs::create_symlink(dir / "victim", base);
            }
        });
        const mode_t old = ::umask(022);
        const auto opened = platform::fs::open_private_dir(base, "quorvel", IfMissing::create);
        ::umask(old);
        EXPECT_TRUE(swapped) << "the base was made by the walk";
        EXPECT_EQ(mode_of(dir / "victim"), 0644u);
        if (!row.made) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code, EACCES);
            EXPECT_EQ(opened.error().message, base.string() + " was replaced right after it was made");
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(mode_of(dir / "moved"), 0700u);
        EXPECT_TRUE(fs::is_directory(dir / "moved/quorvel"));
    }
}

// Where the strict checks begin: below the base the root lies within.
TEST(StateDir, OurFoldersBeginBelowTheBase)
{
    ScratchDir scratch;
    ScopedEnv env;
    env.set("TMPDIR", (scratch / "tmp").string());
    env.set("LOCALAPPDATA", (scratch / "local").string());
    make_dir(scratch / "tmp", 01777);
    make_dir(scratch / "local", 0700);
    make_dir(scratch / "xdg", 0700);
    make_dir(scratch / "mine", 0700);
    // A folder others may write, sticky, is refused where it is one of ours
    // or holds what is read itself; as a base above ours it is as /tmp is.
    for (const char* loose : {"local/tavrin", "xdg/quorvel", "mine/loose"}) {
        make_dir(scratch / loose, 01777);
    }
    const fs::path temp = platform::fs::private_temp_dir_path();
    struct Case {
        const char* name;
        fs::path root;
        fs::path below;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"below the state folder", scratch / "local/tavrin/history", "",
         (scratch / "local/tavrin").string() + " is writable by others (mode 1777)"},
        {"below the given base", scratch / "xdg/quorvel/watch", "",
         (scratch / "xdg/quorvel").string() + " is writable by others (mode 1777)"},
        {"the given base itself", scratch / "xdg", "", std::nullopt},
        {"outside every base", scratch / "mine/loose", "",
         (scratch / "mine/loose").string() + " is writable by others (mode 1777)"},
        {"outside every base, not loose", scratch / "mine", "", std::nullopt},
        {"outside every base, made", scratch / "mine/new/journal", "", std::nullopt},
        {"below a root outside every base", scratch / "mine", "loose/sub",
         (scratch / "mine/loose").string() + " is writable by others (mode 1777)"},
        {"below the private temporary directory", temp / "quorvel/watch/p1", "", std::nullopt},
        {"through a parent reference", scratch / "xdg/../local/tavrin/sessions", "",
         (scratch / "local/tavrin").string() + " is writable by others (mode 1777)"},
    };
    for (const auto& c : cases) {
        const auto opened = platform::fs::open_state_dir(c.root, c.below, IfMissing::create, scratch / "xdg");
        if (!c.refused) {
            EXPECT_TRUE(opened) << c.name << ": " << opened.error().message;
            continue;
        }
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message, *c.refused) << c.name;
    }
    EXPECT_EQ(mode_of(temp), 0700u);

    // The private temporary directory is made safe before anything below it.
    fs::remove_all(temp);
    make_dir(scratch / "tmp/planted", 0700);
    fs::create_directory_symlink(scratch / "tmp/planted", temp);
    const auto through_link = platform::fs::open_state_dir(temp / "quorvel", "", IfMissing::create);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, temp.string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(scratch / "tmp/planted"));

    // Asked to make nothing, it is not made either.
    fs::remove(temp);
    const auto missing = platform::fs::open_state_dir(temp / "quorvel", "", IfMissing::fail);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// A folder made for one process: new every time, private whatever the
// umask, and only ever in a private temporary directory that is safe.
TEST(TempFolder, EachIsNewAndPrivate)
{
    ScratchDir scratch;
    ScopedEnv env;
    env.set("TMPDIR", (scratch / "tmp").string());
    make_dir(scratch / "tmp", 01777);
    const fs::path temp = platform::fs::private_temp_dir_path();
    std::vector<fs::path> made;
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{0277}}) {
        const mode_t old = ::umask(mask);
        const auto folder = platform::fs::make_private_temp_folder("run");
        ::umask(old);
        ASSERT_TRUE(folder) << folder.error().message;
        const fs::path path = folder->folder.path();
        EXPECT_EQ(path.parent_path(), temp);
        EXPECT_EQ(path.filename(), folder->name);
        EXPECT_TRUE(path.filename().string().starts_with("run-" + std::to_string(::getpid()) + "-")) << path;
        EXPECT_TRUE(folder->folder.reached_by(path));
        EXPECT_EQ(mode_of(path), 0700u) << "umask " << mask;
        made.push_back(path);
    }
    std::ranges::sort(made);
    EXPECT_EQ(std::ranges::unique(made).begin(), made.end()) << "a folder given twice";
    EXPECT_EQ(mode_of(temp), 0700u);

    // Not below a private temporary directory that is a link.
    fs::remove_all(temp);
    make_dir(scratch / "tmp/planted", 0700);
    fs::create_directory_symlink(scratch / "tmp/planted", temp);
    const auto through_link = platform::fs::make_private_temp_folder("run");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, temp.string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(scratch / "tmp/planted"));
}

// The system's temporary directory is where TMPDIR says, as `mktemp` has
// it: never made, and never taken when it is no folder, another user's, or
// reached through another user's link in a folder others may write, where
// it leads where they chose. Nothing is made where it leads then, by any
// of the three ways into the private folder.
TEST(TempFolder, TheSystemTemporaryDirectoryIsNeverMadeNorAnotherUsersTaken)
{
    struct TmpRow {
        const char* name;
        // Makes TMPDIR in the scratch folder it is given, and gives it.
        std::function<fs::path(const fs::path&)> make;
        std::optional<Refusal> refused;  // with {base} for TMPDIR
        Needs needs = Needs::nothing;
    };
    const TmpRow rows[] = {
        {"a missing folder", [](const fs::path& s) { return s / "none/a"; },
         Refusal{ENOENT, "TMPDIR `{base}` does not exist"}},
        {"a file",
         [](const fs::path& s) {
             std::ofstream(s / "file") << "x";
             return s / "file";
         },
         Refusal{ENOTDIR, "TMPDIR `{base}` is not a folder"}},
        {"another user's folder",
         [](const fs::path& s) {
             make_dir(s / "theirs", 0755);
             give_away(s / "theirs");
             return s / "theirs";
         },
         Refusal{EACCES, "{base} is owned by uid 65534, not by you or root"}, Needs::another_user},
        {"another user's link in a sticky folder, to a folder of yours",
         [](const fs::path& s) {
             make_dir(s / "sticky", 01777);
             make_dir(s / "mine", 0700);
             fs::create_directory_symlink(s / "mine", s / "sticky/r");
             give_away(s / "sticky/r");
             return s / "sticky/r";
         },
         Refusal{EPERM, "TMPDIR `{base}` may lead where another user chose: the link `{base}` belongs to uid 65534, "
                        "in a folder others may write"},
         Needs::another_user},
        {"a folder of yours",
         [](const fs::path& s) {
             make_dir(s / "own", 0700);
             return s / "own";
         },
         std::nullopt},
        {"a sticky folder all may write",
         [](const fs::path& s) {
             make_dir(s / "tmp", 01777);
             return s / "tmp";
         },
         std::nullopt},
    };
    // Every name below the scratch folder, links not followed.
    const auto tree = [](const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            names.push_back(entry.path().lexically_relative(root).string());
        }
        std::ranges::sort(names);
        return names;
    };
    using Attempt = std::function<std::optional<platform::OsError>()>;
    const std::pair<const char*, Attempt> attempts[] = {
        {"private_temp_dir",
         [] {
             auto dir = platform::fs::private_temp_dir();
             return dir ? std::nullopt : std::optional(dir.error());
         }},
        {"make_private_temp_folder",
         [] {
             auto folder = platform::fs::make_private_temp_folder("run");
             if (!folder) {
                 return std::optional(folder.error());
             }
             EXPECT_TRUE(folder->remove());
             return std::optional<platform::OsError>();
         }},
        {"write_private_temp_file",
         [] {
             auto file = platform::fs::write_private_temp_file("handed-on.txt", "the prompt");
             return file ? std::nullopt : std::optional(file.error().error);
         }},
    };
    for (const TmpRow& row : rows) {
        if (row.needs == Needs::another_user && !can_give_away()) {
            std::cout << "skipped \"" << row.name << "\": only root can give a folder to another user\n";
            continue;
        }
        for (const auto& [way, attempt] : attempts) {
            SCOPED_TRACE(std::string(row.name) + ", " + way);
            ScratchDir scratch;
            const fs::path root = fs::canonical(scratch.path());
            const fs::path tmpdir = row.make(root);
            ScopedEnv env;
            env.set("TMPDIR", tmpdir.string());
            const auto before = tree(root);
            const auto failed = attempt();
            if (!row.refused) {
                EXPECT_FALSE(failed) << failed->message;
                EXPECT_EQ(mode_of(platform::fs::private_temp_dir_path()), 0700u);
                continue;
            }
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->code, row.refused->code);
            EXPECT_EQ(failed->message, with_base(row.refused->message, tmpdir));
            EXPECT_EQ(tree(root), before) << "nothing is made or left where TMPDIR leads";
        }
    }
}

// A file handed to another program by name is put in the private
// temporary directory only where nobody else could make that name lead to
// a file of theirs: under a temporary directory its group may write without
// the sticky bit, a member could rename ours away and put theirs there.
TEST(TempFolder, AFileHandedOnByNameIsWrittenOnlyWhereNoOneElseCanChangeItsWay)
{
    struct Row {
        const char* name;
        mode_t tmp_mode;
        std::optional<std::string> refused;  // with {base} for the temporary directory
        Needs needs = Needs::nothing;
    };
    const Row rows[] = {
        {"a sticky temporary directory all may write", 01777, std::nullopt},
        {"a temporary directory its group may write", 0775,
         "{base} is writable by its group (mode 0775), so another user could make that name lead to a file of "
         "theirs",
         Needs::shared_group},
        // `mkdir ~/tmp` under umask 002, with a group of one's own.
        {"a temporary directory its group of one may write", 0775, std::nullopt, Needs::group_of_one},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.needs == Needs::shared_group && !test_support::shared_group()) ||
            (row.needs == Needs::group_of_one && !in_group_of_one())) {
            continue;
        }
        ScratchDir scratch;
        const fs::path tmp = fs::canonical(scratch.path()) / "tmp";
        ScopedEnv env;
        env.set("TMPDIR", tmp.string());
        make_dir(tmp, row.tmp_mode);
        if (row.needs == Needs::shared_group) {
            share_group(tmp);
            ::chmod(tmp.c_str(), row.tmp_mode);
        }
        const mode_t old = ::umask(0);
        const auto written = platform::fs::write_private_temp_file("handed-on.txt", "the prompt");
        ::umask(old);
        const fs::path file = platform::fs::private_temp_dir_path() / "handed-on.txt";
        if (!row.refused) {
            ASSERT_TRUE(written) << written.error().error.message;
            EXPECT_EQ(*written, file);
            EXPECT_EQ(mode_of(file), 0600u);
            std::ifstream in(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the prompt");
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().path, file);
        EXPECT_EQ(written.error().error.code, EACCES);
        EXPECT_EQ(written.error().error.message, with_base(*row.refused, tmp));
        EXPECT_FALSE(fs::exists(file));
    }
}

}  // namespace
