// Where runs and watchers meet: the watch directory, safe names, and the
// names of a session's stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "fs/temp_dir.hpp"
#include "watch/announcement.hpp"
#include "watch/watch_dir.hpp"
#include "watch_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::watch::queue_name;
using quorvel::watch::watch_dir;
using watch_test::ScopedEnv;

std::string project_component()
{
    // The name is a hash of the path's exact text, so the path is made canonical first; another
    // spelling of the same directory would give another name.
    return queue_name('p', fs::canonical(fs::current_path()).native());
}

TEST(WatchDir, TakesTheFirstSourceThatApplies)
{
    const fs::path project = fs::path("quorvel") / "watch" / project_component();
    // Rows run from the strongest source to the weakest, and most set a weaker variable beside the
    // expected winner to prove the precedence. Only QUORVEL_WATCH_DIR is used as it stands; the
    // other sources get quorvel/watch and the project's name appended.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> set;
        fs::path expected;
    } cases[] = {
        {"named directory, used unchanged", {{"QUORVEL_WATCH_DIR", "/w"}, {"XDG_STATE_HOME", "/x"}}, "/w"},
        {"empty name is ignored", {{"QUORVEL_WATCH_DIR", ""}, {"XDG_STATE_HOME", "/x"}}, "/x" / project},
        {"state home", {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x" / project},
        {"empty state home", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/state") / project},
        {"home before local data", {{"HOME", "/h"}, {"LOCALAPPDATA", "/l"}}, fs::path("/h/.local/state") / project},
        {"local data", {{"HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l" / project},
        {"empty local data: relative", {{"LOCALAPPDATA", ""}}, project},
        {"nothing: the private temporary directory", {{"TMPDIR", "/t"}}, fs::path("/t/quorvel-" + std::to_string(::geteuid())) / project},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own environment, because the later rows hold only while the stronger
        // variables of earlier rows are absent.
        ScopedEnv env;
        for (const auto& [name, value] : c.set) {
            env.set(name, value);
        }
        EXPECT_EQ(watch_dir(), c.expected);
    }
}

TEST(WatchDir, AWorkingDirectoryThatIsGoneGivesTheEmptyProjectName)
{
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the result is checked. Otherwise a failed check would leave later tests in a directory that
    // no longer exists.
    const fs::path before = fs::current_path();
    watch_test::ScratchDir dir;
    fs::create_directory(dir / "gone");
    ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
    fs::remove(dir / "gone");
    ScopedEnv env;
    env.set("XDG_STATE_HOME", "/x");
    // This must run while the process still stands in the removed directory, since that is what
    // leaves the project without a path to hash.
    const fs::path resolved = watch_dir();
    ASSERT_EQ(::chdir(before.c_str()), 0);
    // After the prefix p come the same sixteen digits that queue_name gives for an empty text.
    EXPECT_EQ(resolved, "/x/quorvel/watch/pcbf29ce484222325");
}

TEST(SafeNames, HashTheWholeTextAndKeepAReadableTail)
{
    // Only the last 40 characters can appear in the name, so the 60 a's show up in the hash alone.
    const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
    // Where a row computes its hash, substr(1, 16) skips the one-letter prefix of a name made with
    // 'x', which also shows that the prefix does not enter the hash. Characters outside the
    // readable set turn into dashes, and dashes at the ends are trimmed: "-x-" leaves "-x", while
    // "///" leaves no tail at all. The two-byte é and the space after it give two dashes, not
    // three.
    const struct {
        char prefix;
        std::string text;
        std::string expected;
    } cases[] = {
        {'s', "", "scbf29ce484222325"},
        {'s', "a", "saf63dc4c8601ec8c-a"},
        {'s', "///", "s" + queue_name('x', "///").substr(1, 16)},
        {'p', "-x-", "p" + queue_name('x', "-x-").substr(1, 16) + "-x"},
        {'s', "caf\xC3\xA9 au lait", "s" + queue_name('x', "caf\xC3\xA9 au lait").substr(1, 16) + "-caf--au-lait"},
        {'s', hundred, "s" + queue_name('x', hundred).substr(1, 16) + "-" + std::string(40, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = queue_name(c.prefix, c.text);
        EXPECT_EQ(name, c.expected);
        // The longest name is one prefix letter, 16 hash digits, a dash and 40 tail characters, 58
        // in total.
        EXPECT_LE(name.size(), 58u);
        EXPECT_THAT(name, ::testing::MatchesRegex("[ps][0-9a-f]{16}(-[A-Za-z0-9_-]+)?"));
    }
    // Same tail, different texts: the hash tells them apart.
    const std::string a = queue_name('s', "x y"), b = queue_name('s', "x/y");
    // Position 17 is just past the prefix and the hash, so this compares the readable tails,
    // "-x-y" for both.
    EXPECT_EQ(a.substr(17), b.substr(17));
    EXPECT_NE(a, b);
    const std::string shared_end = std::string(40, 'z');
    // The 40 z's fill the whole tail, so the differing folders are visible only through the hash.
    EXPECT_NE(queue_name('p', "/one/" + shared_end), queue_name('p', "/two/" + shared_end));
}

TEST(StreamNames, ASessionEndingInCursorCannotBeNamed)
{
    auto names = quorvel::watch::announcement_name("quorvel");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->document.text(), names->stream.text() + ".json");
    auto empty = quorvel::watch::announcement_name("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stream.text(), "scbf29ce484222325");
    EXPECT_EQ(empty->document.text(), "scbf29ce484222325.json");

    auto refused = quorvel::watch::announcement_name("my cursor");
    ASSERT_FALSE(refused);
    // The space becomes a dash, so the document's name would end in "-my-cursor.json" and contain
    // the reserved "-cursor." part.
    const std::string stream = queue_name('s', "my cursor");
    EXPECT_EQ(refused.error().to_string(),
              "config error: cannot name the watch stream: \"" + stream +
                  ".json\" is not a document name: it holds `-cursor.`, which a consumer's cursor file is named with");
}

TEST(WatchDirOpen, ThePrivateTemporaryDirectoryMustBeOurs)
{
    watch_test::ScratchDir tmp;
    ScopedEnv env;
    env.set("TMPDIR", tmp.path().native());
    const fs::path mine = platform::fs::private_temp_dir_path();
    // The link below has to sit exactly where the private directory is looked up, so the test
    // stops if TMPDIR did not move that path into the scratch directory.
    ASSERT_EQ(mine.parent_path(), tmp.path());

    // Someone left a link where our directory belongs.
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", mine);
    auto refused = quorvel::watch::open_watch_dir(mine / "quorvel" / "watch" / "p1");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::EndsWith(mine.string() + " is a symbolic link"));
    // Refusing is not enough: no folder may have been created through the link before the error
    // came back.
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

    // Removing a symbolic link leaves its target alone, so the same path is now free to be created
    // afresh.
    fs::remove(mine);
    auto opened = quorvel::watch::open_watch_dir(mine / "quorvel" / "watch" / "p1");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Someone who can write into a shared state folder plants a folder of the
// watch directory's path: the journal is never opened through it, so no
// forged record can be read from it.
TEST(WatchDirOpen, EveryFolderBelowTheStateFolderMustBeOurs)
{
    watch_test::ScratchDir scratch;
    ScopedEnv env;
    const fs::path state = scratch / "shared-state";
    fs::create_directory(state);
    // Open to everyone but sticky, as a shared temporary folder usually is. The state folder
    // itself is accepted in this condition; the ownership rules start one level below it.
    fs::permissions(state, fs::perms::all | fs::perms::sticky_bit);
    env.set("XDG_STATE_HOME", state.native());
    const fs::path dir = watch_dir();
    // Going up past the project's name, watch and quorvel must reach the shared folder, or the
    // links would be planted off the path being opened.
    ASSERT_EQ(dir.parent_path().parent_path().parent_path(), state);

    const struct {
        const char* what;
        fs::path planted;
        std::string refusal;
    } cases[] = {
        {"a link for quorvel/", state / "quorvel", " is a symbolic link"},
        {"a link for watch/", state / "quorvel" / "watch", " is a symbolic link"},
        {"a link for the project's folder", dir, " is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row planted. remove_all deletes a link without following it, so
        // the link's target is removed separately.
        fs::remove_all(state / "quorvel");
        fs::remove_all(scratch / "theirs");
        // The folders above the planted link are real ones, which makes the link the only thing to
        // refuse in each row.
        fs::create_directories(c.planted.parent_path());
        fs::create_directory(scratch / "theirs");
        fs::create_directory_symlink(scratch / "theirs", c.planted);
        auto refused = quorvel::watch::open_watch_dir(dir);
        ASSERT_FALSE(refused);
        // The message names both the directory asked for and the exact component that stopped it,
        // which differ except in the last row.
        EXPECT_EQ(refused.error().message(), "cannot create " + dir.string() + ": " + c.planted.string() + c.refusal);
        EXPECT_TRUE(fs::is_empty(scratch / "theirs"));
    }

    // Ours, but writable by others.
    fs::remove_all(state / "quorvel");
    fs::create_directories(state / "quorvel" / "watch");
    // Set explicitly because the process's umask would normally strip the write bits from a newly
    // created folder.
    fs::permissions(state / "quorvel" / "watch", fs::perms::all);
    auto loose = quorvel::watch::open_watch_dir(dir);
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error().message(), "cannot create " + dir.string() + ": " + (state / "quorvel" / "watch").string() +
                                           " is writable by others (mode 0777)");

    fs::remove_all(state / "quorvel");
    auto opened = quorvel::watch::open_watch_dir(dir);
    ASSERT_TRUE(opened) << opened.error().message();
    // With nothing planted, the missing folders are created with mode 0700, even though the folder
    // above them is open to all.
    EXPECT_EQ(fs::status(state / "quorvel").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
