/*
 * Exercises append-only files and the per-user temporary folder against a real file system, each
 * test in its own scratch folder. Files are reached by name through a folder held open, then
 * checked from outside with stat, streams or removal. The append tests cover finding an unfinished
 * last line, cutting it off, and tracking a file whose name has gone; the last test covers the
 * temporary folder's name, mode and refusal of a link.
 */
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs/append_file.hpp"
#include "fs/temp_dir.hpp"
#include "fs/walk.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

using test_support::ScopedEnv;
using test_support::ScratchDir;
namespace {

using platform::fs::AppendFile;
using platform::fs::TornTail;

// Truncates, so a case in a loop does not inherit the bytes of the one before. The stream is a
// temporary that closes at the end of the statement, so the bytes are written before the file is
// opened again.
void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The scratch folder held open, as appenders reach their files.
platform::fs::OpenDir held(const ScratchDir& dir)
{
    // A folder that cannot be opened fails the test where it is asked for.
    return platform::fs::open_walked_folder(dir.path(), platform::fs::Missing::end, platform::fs::AtEnd::judge).value();
}

TEST(AppendFile, FindsTheTornTailHoweverLong)
{
    // Tails longer than one backward read, and line feeds right at its edge.
    const std::string long_tail(200'000, 'y');
    // A tail is given as the offset after the last line feed and the length from there: "a\nbc"
    // gives 2 and 2. With 64 KiB of "b" the line feed lies just before the file's last 64 KiB;
    // with one fewer it is their first byte.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<TornTail> tail;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"ended", "a\nb\n", std::nullopt},
        {"torn", "a\nbc", TornTail{2, 2}},
        {"no line feed at all", "abc", TornTail{0, 3}},
        {"long tail", "x\n" + long_tail, TornTail{2, long_tail.size()}},
        {"long tail, no line feed", long_tail, TornTail{0, long_tail.size()}},
        {"line feed at a read's edge", std::string(100, 'a') + "\n" + std::string(64 * 1024, 'b'),
         TornTail{101, 64 * 1024}},
        {"line feed just past a read's edge", std::string(100, 'a') + "\n" + std::string(64 * 1024 - 1, 'b'),
         TornTail{101, 64 * 1024 - 1}},
    };
    ScratchDir dir;
    const auto folder = held(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "log", c.bytes);
        auto file = AppendFile::open(folder, "log");
        ASSERT_TRUE(file) << file.error().message;
        auto tail = file->torn_tail();
        ASSERT_TRUE(tail) << tail.error().message;
        EXPECT_EQ(*tail, c.tail);
        // Both calls must agree: a file ends torn exactly when it has a torn tail.
        auto torn = file->ends_torn();
        ASSERT_TRUE(torn);
        EXPECT_EQ(*torn, c.tail.has_value());
    }
}

TEST(AppendFile, CreatesPrivatelyAndCutsBack)
{
    ScratchDir dir;
    const auto folder = held(dir);
    // Must come before `open`, which creates the file; this shows that `open_existing` does not.
    EXPECT_FALSE(AppendFile::open_existing(folder, "log"));
    auto file = AppendFile::open(folder, "log");
    ASSERT_TRUE(file);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(file->write_whole("abc\ndef"));
    EXPECT_EQ(file->size(), 7u);
    // Keeps "abc\n" and drops "def". The next write must land at offset 4, not at the old end 7,
    // or the content read back would differ.
    ASSERT_TRUE(file->truncate(4));
    ASSERT_TRUE(file->write_once("g\n"));
    std::ifstream in(dir / "log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc\ng\n");
    EXPECT_TRUE(AppendFile::open_existing(folder, "log"));
}

TEST(AppendFile, StateTellsTheLengthAndWhetherTheFileIsStillNamed)
{
    ScratchDir dir;
    const auto folder = held(dir);
    auto file = AppendFile::open(folder, "log");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_whole("abc\n"));
    EXPECT_EQ(file->state(), (platform::fs::FileState{4, true}));
    // Removing the name leaves the open file usable, so the next write still grows it from 4 to 6
    // bytes while the state reports it as no longer named.
    std::filesystem::remove(dir / "log");
    ASSERT_TRUE(file->write_whole("d\n"));
    EXPECT_EQ(file->state(), (platform::fs::FileState{6, false}));
}

TEST(PrivateTempDir, OneDirectoryPerUserThatOnlyTheUserMayUse)
{
    ScratchDir dir;
    ScopedEnv env;
    // Points the temporary folder into the scratch folder, so the modes and links below touch
    // nothing shared.
    env.set("TMPDIR", dir.path().native());
    const auto mine = platform::fs::private_temp_dir_path();
    EXPECT_EQ(mine, dir / ("quorvel-" + std::to_string(::geteuid())));

    auto made = platform::fs::private_temp_dir();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->path(), mine);
    struct stat info {};
    ASSERT_EQ(::stat(mine.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Widened by someone: narrowed again. A link in its place: refused.
    ::chmod(mine.c_str(), 0777);
    ASSERT_TRUE(platform::fs::private_temp_dir());
    ASSERT_EQ(::stat(mine.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The name has to be free before a link can take it; this removal works only on an empty
    // folder.
    std::filesystem::remove(mine);
    std::filesystem::create_directory(dir / "bait");
    // The link leads to a real folder of the same user, so the refusal has to come from it being a
    // link.
    std::filesystem::create_directory_symlink(dir / "bait", mine);
    auto refused = platform::fs::private_temp_dir();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EACCES);

    // An empty value names no folder, and the fallback is expected instead of an empty path.
    env.set("TMPDIR", "");
    EXPECT_EQ(platform::fs::system_temp_dir(), "/tmp");
}

}  // namespace
