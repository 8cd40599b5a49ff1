/*
 * Checks that a lock on a file has one holder at a time, whether it is taken by path through
 * LockedFile or on an open descriptor through FileLock. The non-blocking calls answer in two
 * layers: the outer result has no value on an OS error, the inner one when another holder has the
 * lock. The contention tests take the lock in an inner scope or a child process, see a second
 * attempt refused, then let go and see the next attempt succeed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/lock.hpp"
#include "os/unique_fd.hpp"
#include "process/child.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

using platform::fs::FileLock;
using platform::fs::LockedFile;

TEST(FileLock, SecondOpenIsRefusedWhileHeld)
{
    ScratchDir dir;
    const auto path = dir / "queue.lock";
    {
        auto first = LockedFile::open(path);
        ASSERT_TRUE(first.has_value()) << first.error().message;

        // Another open of the same file is another holder, as another
        // process would be.
        auto second = LockedFile::try_open(path);
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_FALSE(second->has_value());

        // A read-only descriptor is enough to ask for the lock, and the refusal shows that
        // FileLock and LockedFile contend for the same one.
        const platform::UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto on_fd = FileLock::try_lock(other.get());
        ASSERT_TRUE(on_fd.has_value()) << on_fd.error().message;
        EXPECT_FALSE(on_fd->has_value());
    }
    auto after_release = LockedFile::try_open(path);
    ASSERT_TRUE(after_release.has_value()) << after_release.error().message;
    EXPECT_TRUE(after_release->has_value());
}

TEST(FileLock, GuardReleasesWithoutClosing)
{
    ScratchDir dir;
    const auto path = dir / "file.lock";
    const platform::UniqueFd kept(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    {
        auto guard = FileLock::lock(kept.get());
        ASSERT_TRUE(guard.has_value()) << guard.error().message;
        auto refused = LockedFile::try_open(path);
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->has_value());
    }
    // `kept` is still open here, so the lock can only have been let go by the guard's destructor,
    // not by a close.
    auto taken = LockedFile::try_open(path);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->has_value());
}

TEST(FileLock, AnotherProcessHoldingTheLockExcludesUs)
{
    using platform::process::Command;
    using platform::process::LineStatus;
    using platform::process::Stream;
    ScratchDir dir;
    const auto path = dir / "queue.lock";
    auto holder = platform::process::Child::spawn(Command{
        .program = "flock",
        .args = {path.string(), "sh", "-c", "echo held; exec sleep 60"},
        .stdin_mode = platform::process::StdinMode::null,
    });
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    // The shell prints `held` only once flock has the lock, so waiting for that line keeps
    // try_open from running before the child holds it.
    ASSERT_EQ(holder->read_line(Stream::out).status, LineStatus::line);

    auto refused = LockedFile::try_open(path);
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_FALSE(refused->has_value());

    // The blocking form gets the lock once the holder is gone.
    holder->kill();
    auto waited = LockedFile::open(path);
    EXPECT_TRUE(waited.has_value()) << waited.error().message;
}

TEST(FileLock, MissingDirectoryIsAnError)
{
    ScratchDir dir;
    // Opening creates a missing lock file but not its folder, so the missing parent comes back as
    // ENOENT, which is error 2.
    const auto locked = LockedFile::open(dir / "missing" / "file.lock");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message, "No such file or directory (os error 2)");
}

}  // namespace
