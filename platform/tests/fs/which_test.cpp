/*
 * Checks how find_executable turns a program name and a colon-separated search path into a file,
 * using real files with real permission bits. SetUp builds the tree for the running test and
 * points HOME into it. The tests then pass search paths made from that tree, or set PATH and use
 * the one-argument form. Results are compared as optional paths, with nullopt for a program that
 * was not found. HOME, PATH and the working directory belong to the whole process, so tests that
 * change them cannot share a process in parallel.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fs/which.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

using test_support::ScopedEnv;
namespace {

namespace stdfs = std::filesystem;
using platform::fs::find_executable;

// A scratch tree:
//   first/tool (not executable)   first/dir (a directory named like a program)
//   second/tool (executable)      second/link -> tool
//   home/bin/mine (executable)
class Which : public ::testing::Test {
protected:
    void SetUp() override
    {
        // create_directories also makes the parents, so first and home exist before the writes
        // below; an ofstream would not create them.
        for (const char* dir : {"first/dir", "second", "home/bin"}) stdfs::create_directories(root_ / dir);
        write(root_ / "first/tool", false);
        write(root_ / "second/tool", true);
        write(root_ / "home/bin/mine", true);
        // The target is relative, so it resolves against the link's own directory, second,
        // whatever the working directory is.
        stdfs::create_symlink("tool", root_ / "second/link");
        env_.set("HOME", (root_ / "home").string());
    }

    // The temporary stream closes at the end of its statement, before the mode is set. The mode
    // replaces the old bits, so a file that is not executable ends as owner read and write
    // whatever the umask was.
    static void write(const stdfs::path& path, bool executable)
    {
        std::ofstream(path) << "#!/bin/sh\n";
        stdfs::permissions(path,
                           executable ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write);
    }

    std::string dir(const char* name) const { return (root_ / name).string(); }

    test_support::ScratchDir scratch_;
    // Initialised from scratch_, so it must stay declared after it: members are built in
    // declaration order.
    const stdfs::path root_ = scratch_.path();
    ScopedEnv env_;
};

TEST_F(Which, SearchesPathInOrder)
{
    struct Row {
        const char* name;
        std::string program;
        std::string search_path;
        std::optional<stdfs::path> expected;
    };
    const std::string first = dir("first");
    const std::string second = dir("second");
    // In the first row first/tool lacks the execute bit, so the search moves on to second/tool.
    // "::" holds nothing but empty entries. A name with a slash, such as second/tool, is not
    // joined to the entries, while absolute and tilde paths succeed even with an empty search
    // path.
    const Row rows[] = {
        {"skips a file without the execute bit", "tool", first + ":" + second, root_ / "second/tool"},
        {"skips a directory", "dir", first + ":" + second, std::nullopt},
        {"keeps a link as named", "link", second, root_ / "second/link"},
        {"tilde entry is the home directory", "mine", first + ":~/bin", root_ / "home/bin/mine"},
        {"empty entries are not the working directory", "tool", "::", std::nullopt},
        {"not found", "absent", first + ":" + second, std::nullopt},
        {"empty search path", "tool", "", std::nullopt},
        {"empty name", "", second, std::nullopt},
        {"a path is not searched for", "second/tool", second, std::nullopt},
        {"absolute path", (root_ / "second/tool").string(), "", root_ / "second/tool"},
        {"absolute path without execute bit", (root_ / "first/tool").string(), second, std::nullopt},
        {"tilde path", "~/bin/mine", "", root_ / "home/bin/mine"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(find_executable(row.program, row.search_path), row.expected) << row.name;
    }
}

TEST_F(Which, RelativePathsFromTheWorkingDirectory)
{
    const auto previous = stdfs::current_path();
    stdfs::current_path(root_);
    // Both lookups run while root_ is the working directory, and their results are stored so that
    // the old directory is back before an expectation is checked.
    const auto by_path = find_executable("./second/tool", "");
    const auto by_entry = find_executable("tool", "second");
    stdfs::current_path(previous);
    // Path equality compares element by element, so the "." has to survive: the name is joined to
    // the working directory without being normalised.
    EXPECT_EQ(by_path, root_ / "./second/tool");
    EXPECT_EQ(by_entry, root_ / "second/tool");
}

TEST_F(Which, ReadsPathVariable)
{
    env_.set("PATH", dir("first") + ":" + dir("second"));
    EXPECT_EQ(find_executable("tool"), root_ / "second/tool");
    // A lookup without a PATH value gives the same nullopt as a program that is not there.
    env_.set("PATH", std::nullopt);
    EXPECT_EQ(find_executable("tool"), std::nullopt);
}

}  // namespace
