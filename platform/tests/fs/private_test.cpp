/*
 * Creates folders and files meant for their owner alone inside a scratch folder, then compares
 * mode bits, contents and error codes. Folders are made from a full path, whereas files and the
 * tightening of a folder go by a name below a folder already held open, so those tests first walk
 * to the scratch folder. Links are planted at such names to show that they are refused, not
 * followed. Tests that expect exact modes on new entries clear the umask first.
 */
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs/private.hpp"
#include "fs/private_dir.hpp"
#include "fs/walk.hpp"
#include "os/unique_fd.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

using platform::fs::PrivateOpen;

// The mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0700 also
// catches a stray special bit. A failed stat leaves the zeroed struct and yields 0.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The umask belongs to the whole process, so it must be put back when the scope ends or later
// tests would run under it.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateDirectories, CreatedExactlyPrivateWhateverTheUmask)
{
    // A runner's umask of 077 would turn a careless 0777 into 0700 and hide the mistake; with 0
    // nothing is masked.
    const UmaskScope umask(0);
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto created = platform::fs::create_private_directories(dir / "a/b/c");
    ASSERT_TRUE(created.has_value()) << created.error().message;
    for (const char* part : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(mode_of(dir / part), 0700u) << part;
    }
    EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing directory is left alone";
    // All three folders stand by now, and that must count as success, not EEXIST.
    EXPECT_TRUE(platform::fs::create_private_directories(dir / "a/b/c").has_value()) << "again";
}

TEST(PrivateDirectories, Refusals)
{
    ScratchDir dir;
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    struct Row {
        const char* name;
        std::filesystem::path path;
        int error;
    };
    const Row rows[] = {
        {"file in the way", dir / "file" / "sub", ENOTDIR},
        {"file as the directory", dir / "file", ENOTDIR},
    };
    for (const auto& row : rows) {
        const auto created = platform::fs::create_private_directories(row.path);
        ASSERT_FALSE(created.has_value()) << row.name;
        EXPECT_EQ(created.error().code, row.error) << row.name;
    }
    const auto held =
        platform::fs::open_walked_folder(dir.path(), platform::fs::Missing::end, platform::fs::AtEnd::judge).value();
    // The link leads to a real folder, so following it would succeed. The error shows the link
    // itself was judged.
    const auto through_link = platform::fs::secure_private_directory(held, "link");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().code, EACCES);
}

TEST(PrivateDirectories, SecureTightensOurOwnDirectory)
{
    ScratchDir dir;
    // The mode is set by chmod because the umask would cut down what create_directory asks for.
    std::filesystem::create_directory(dir / "loose");
    ::chmod((dir / "loose").c_str(), 0777);
    const auto held =
        platform::fs::open_walked_folder(dir.path(), platform::fs::Missing::end, platform::fs::AtEnd::judge).value();
    const auto secured = platform::fs::secure_private_directory(held, "loose");
    ASSERT_TRUE(secured.has_value()) << secured.error().message;
    EXPECT_EQ(mode_of(dir / "loose"), 0700u);
}

TEST(PrivateFiles, OpenModes)
{
    const UmaskScope umask(0);
    ScratchDir dir;
    const auto path = dir / "token";
    const auto held =
        platform::fs::open_walked_folder(dir.path(), platform::fs::Missing::end, platform::fs::AtEnd::judge).value();
    // Returns 0 or the error code of the open. The descriptor closes when the lambda returns,
    // before the content is read back.
    const auto write = [&](PrivateOpen how, const std::string& text) {
        auto fd = platform::fs::open_private_file(held, "token", how);
        if (!fd) {
            return fd.error().code;
        }
        EXPECT_TRUE(platform::write_all(fd->get(), text).has_value());
        return 0;
    };
    const auto content = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // These steps build on each other: the refused second create must leave "one" in place for the
    // append to follow.
    EXPECT_EQ(write(PrivateOpen::create_new, "one\n"), 0);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(write(PrivateOpen::create_new, "again\n"), EEXIST);
    EXPECT_EQ(write(PrivateOpen::append, "two\n"), 0);
    EXPECT_EQ(content(), "one\ntwo\n");
    // Without truncation the six new bytes would cover only part of the eight old ones and leave
    // "three\no\n".
    EXPECT_EQ(write(PrivateOpen::truncate, "three\n"), 0);
    EXPECT_EQ(content(), "three\n");

    std::filesystem::create_symlink(path, dir / "link");
    const auto through_link = platform::fs::open_private_file(held, "link", PrivateOpen::append);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().code, ELOOP);
}

}  // namespace
