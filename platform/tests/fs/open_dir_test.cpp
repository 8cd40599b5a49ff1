// Files reached through a folder held open: whatever becomes of the
// folder's path after it was checked, they lie in the folder checked.
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/append_file.hpp"
#include "fs/atomic_write.hpp"
#include "fs/lock.hpp"
#include "fs/open_dir.hpp"
#include "fs/private.hpp"
#include "fs/private_dir.hpp"
#include "fs/read_file.hpp"
#include "file_bytes.hpp"
#include "scratch_dir.hpp"

using test_support::read_bytes;
using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using platform::fs::IfMissing;
using platform::fs::OpenDir;

// The temporary stream is flushed and closed at the end of its statement, so the next step already
// finds the text in the file. An existing file is cut to the new text.
void put(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Opens scratch/state/quorvel, then renames `quorvel` away to `away` and
// plants a folder of the same name holding `name` with "planted".
OpenDir held_then_swapped(const ScratchDir& scratch, const std::string& name)
{
    auto opened = platform::fs::open_private_dir(scratch / "state", "quorvel", IfMissing::create);
    // EXPECT rather than ASSERT: a failed ASSERT does a plain `return;`, which does not compile in
    // a function that returns a value.
    EXPECT_TRUE(opened) << opened.error().message;
    put(scratch / "state/quorvel" / name, "real");
    // A rename changes the name and keeps the folder itself, so the open handle now stands for
    // state/away while the path it was opened by leads to the planted folder.
    fs::rename(scratch / "state/quorvel", scratch / "state/away");
    fs::create_directory(scratch / "state/quorvel");
    put(scratch / "state/quorvel" / name, "planted");
    return std::move(*opened);
}

TEST(OpenDir, WhatLiesBelowIsReachedThroughTheFolderCheckedNotItsPath)
{
    struct Row {
        const char* name;
        // Works on the file "f" of the held folder; gives what it read, if
        // anything, or an error text.
        std::function<std::string(const OpenDir&)> use;
        // What `use` must return: the text read, or nothing for a row that only changes files. An
        // error text therefore fails the same comparison.
        std::string read;
        std::string left_in_held;  // "f" in the folder renamed away afterwards
    };
    // Carries the OS message into the returned string, so a failed row shows its cause in the
    // comparison with `read`.
    const auto fail = [](const platform::OsError& error) { return "error: " + error.message; };
    const Row rows[] = {
        {"reading", [&](const OpenDir& dir) { return platform::read_regular_file(dir, "f").value_or("error"); },
         "real", "real"},
        {"replacing whole",
         [&](const OpenDir& dir) {
             auto written = platform::fs::write_file_atomically(dir, "f", "new");
             return written ? std::string() : fail(written.error());
         },
         "", "new"},
        {"appending",
         [&](const OpenDir& dir) {
             // Appending to `real` leaves `real+more` in state/away; an open by path would instead
             // leave `planted+more` in state/quorvel.
             auto file = platform::fs::AppendFile::open(dir, "f");
             return file && file->write_whole("+more") ? std::string() : std::string("error");
         },
         "", "real+more"},
        {"appending to an existing file",
         [&](const OpenDir& dir) {
             auto file = platform::fs::AppendFile::open_existing(dir, "f");
             return file && file->write_whole("+more") ? std::string() : std::string("error");
         },
         "", "real+more"},
        {"a private file",
         [&](const OpenDir& dir) {
             auto file = platform::fs::open_private_file(dir, "f", platform::fs::PrivateOpen::truncate);
             return file && platform::write_all(file->get(), "private") ? std::string() : std::string("error");
         },
         "", "private"},
        {"a lock file",
         [&](const OpenDir& dir) {
             // The six bytes of `locked` cover all four of `real` when written from the start, so
             // this row holds whether or not the open empties the file.
             auto locked = platform::fs::LockedFile::open(dir, "f");
             return locked && platform::write_all(locked->fd(), "locked") ? std::string() : std::string("error");
         },
         "", "locked"},
        {"a folder below",
         [&](const OpenDir& dir) {
             // Goes two levels down from the handle: `sub` is made in the held folder and `g`
             // inside it, so `f` must stay `real` and no `sub` may appear in the planted folder.
             auto below = platform::fs::open_private_dir(dir, "sub", IfMissing::create);
             return below && platform::fs::write_file_atomically(*below, "g", "deep") ? std::string()
                                                                                       : std::string("error");
         },
         "", "real"},
        {"removing", [&](const OpenDir& dir) { return dir.remove("f") ? std::string() : std::string("error"); },
         "", ""},
    };
    for (const auto& row : rows) {
        // The rows rewrite or remove `f`, so each gets a scratch folder and a swap of its own and
        // cannot be affected by the row before.
        ScratchDir scratch;
        const OpenDir dir = held_then_swapped(scratch, "f");
        EXPECT_EQ(row.use(dir), row.read) << row.name;
        EXPECT_EQ(read_bytes(scratch / "state/away/f"), row.left_in_held) << row.name;
        EXPECT_EQ(read_bytes(scratch / "state/quorvel/f"), "planted") << row.name << ": the planted file untouched";
        EXPECT_FALSE(fs::exists(scratch / "state/quorvel/sub")) << row.name;
    }
    ScratchDir scratch;
    const OpenDir dir = held_then_swapped(scratch, "f");
    ASSERT_TRUE(platform::fs::open_private_dir(dir, "sub", IfMissing::create));
    EXPECT_TRUE(fs::exists(scratch / "state/away/sub"));
    // The listing is read through the handle too: it has the `sub` just made in state/away, and
    // leaves out `.` and `..`.
    EXPECT_THAT(dir.entries().value(), ::testing::UnorderedElementsAre("f", "sub"));
    EXPECT_EQ(dir.path(), scratch / "state/quorvel") << "messages still name the path it was opened by";
}

TEST(OpenDir, KnowsWhetherAPathStillLeadsToIt)
{
    ScratchDir scratch;
    auto opened = platform::fs::open_private_dir(scratch / "state", "quorvel", IfMissing::create);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->reached_by(scratch / "state/quorvel"));
    fs::create_directory_symlink(scratch / "state/quorvel", scratch / "link");
    EXPECT_TRUE(opened->reached_by(scratch / "link")) << "a link to it leads to it";

    fs::rename(scratch / "state/quorvel", scratch / "state/away");
    // A path that leads nowhere answers false rather than failing.
    EXPECT_FALSE(opened->reached_by(scratch / "state/quorvel")) << "gone";
    fs::create_directory(scratch / "state/quorvel");
    // The name is the same but the folder is not. The first one still exists as state/away, so the
    // new folder cannot have been given its inode number.
    EXPECT_FALSE(opened->reached_by(scratch / "state/quorvel")) << "another folder in its place";
    EXPECT_TRUE(opened->reached_by(scratch / "state/away"));
}

TEST(OpenDir, LinksBelowItAreNotFollowed)
{
    ScratchDir scratch;
    auto opened = platform::fs::open_private_dir(scratch / "state", "quorvel", IfMissing::create);
    ASSERT_TRUE(opened) << opened.error().message;
    put(scratch / "elsewhere", "theirs");
    fs::create_symlink(scratch / "elsewhere", scratch / "state/quorvel/f");

    const auto read = platform::read_regular_file(*opened, "f");
    ASSERT_FALSE(read);
    // ELOOP is what an open with O_NOFOLLOW gives when the last name is a symbolic link, so the
    // refusal comes from the link and not from the file it leads to.
    EXPECT_EQ(read.error().code, ELOOP);
    const auto appended = platform::fs::AppendFile::open(*opened, "f");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, ELOOP);
    // A whole write replaces the link itself.
    ASSERT_TRUE(platform::fs::write_file_atomically(*opened, "f", "ours", 0600));
    // Writing through the link would have put `ours` here; the new file took over the name `f`
    // instead.
    EXPECT_EQ(read_bytes(scratch / "elsewhere"), "theirs");
    EXPECT_EQ(read_bytes(scratch / "state/quorvel/f"), "ours");
    EXPECT_FALSE(fs::is_symlink(scratch / "state/quorvel/f"));
    struct stat info {};
    // lstat looks at `f` itself, so a link left in place could not pass off its target's mode as
    // the new file's.
    ASSERT_EQ(::lstat((scratch / "state/quorvel/f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A folder is removed with all it holds through the folder held: links in
// it go, what they lead to stays, and a name renamed away from the held
// folder is not looked for where its path leads now.
TEST(OpenDir, RemovesAFolderAndAllItHoldsThroughTheFolderHeld)
{
    ScratchDir scratch;
    const OpenDir dir = held_then_swapped(scratch, "f");
    fs::create_directories(scratch / "state/away/run/deep/er");
    put(scratch / "state/away/run/deep/er/file", "x");
    put(scratch / "outside", "kept");
    fs::create_directories(scratch / "outside-dir");
    put(scratch / "outside-dir/file", "kept");
    // Links at two depths, one to a file and one to a folder. A removal that went into `dir-link`
    // as if it were a folder would delete outside-dir/file, which is checked below.
    fs::create_symlink(scratch / "outside", scratch / "state/away/run/link");
    fs::create_directory_symlink(scratch / "outside-dir", scratch / "state/away/run/deep/dir-link");
    // A second `run` where the old path leads now: a removal by path would take this one and leave
    // the one in state/away.
    fs::create_directories(scratch / "state/quorvel/run");
    put(scratch / "state/quorvel/run/planted", "planted");

    // `run` comes twice because removing what is already gone must succeed, as it must for
    // `missing`, which never existed. `f` shows that a plain file is taken as well as a folder.
    for (const char* name : {"run", "run", "missing", "f"}) {
        const auto removed = dir.remove_all(name);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // result that succeeded.
        EXPECT_TRUE(removed) << name << ": " << removed.error().message;
    }
    EXPECT_THAT(dir.entries().value(), ::testing::IsEmpty());
    EXPECT_EQ(read_bytes(scratch / "outside"), "kept");
    EXPECT_EQ(read_bytes(scratch / "outside-dir/file"), "kept");
    EXPECT_EQ(read_bytes(scratch / "state/quorvel/run/planted"), "planted") << "what the path leads to now";
}

}  // namespace
