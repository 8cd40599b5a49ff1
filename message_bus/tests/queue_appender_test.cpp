// An appender that keeps a queue's files open between appends: the same
// lines, positions and repairs as one append at a time, the lock taken for
// each append and free between them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/lock.hpp"
#include "journal_files.hpp"
#include "scratch_dir.hpp"
#include "transport/queue_appender.hpp"
#include "transport/transport.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using namespace message_bus::transport;

// Gives each test an empty journal in its own scratch directory. Tests build their own
// `QueueAppender` on the journal's directory and use `journal_->append` as the second, independent
// writer to the same queue.
class QueueAppenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = FileTransport::open(dir_.path() / "journal");
        ASSERT_TRUE(opened);
        journal_.emplace(std::move(*opened));
    }

    fs::path log() const { return queue_log_path(journal_->directory().path(), q_); }
    fs::path torn_log() const { return torn_log_path(journal_->directory().path(), q_); }

    // The lines of the torn-tail log.
    std::size_t repairs() const
    {
        // A repair adds one line to this log, so the number of line feeds is the number of
        // repairs.
        const std::string notes = read_bytes(torn_log());
        return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), '\n'));
    }

    bool lock_is_free() const
    {
        // Two layers have to hold a value: the attempt itself must succeed, and it must have got
        // the lock. An error while trying therefore also reads as not free.
        auto taken = platform::fs::LockedFile::try_open(lock_path(journal_->directory().path(), q_));
        return taken && taken->has_value();
    }

    // Declared before the journal so that it is destroyed after it.
    ScratchDir dir_;
    std::optional<FileTransport> journal_;
    QueueName q_ = queue("q");
};

TEST_F(QueueAppenderTest, WritesWhatOneAppendAtATimeWritesAndLeavesTheLockFree)
{
    QueueAppender appender(journal_->directory(), q_);
    EXPECT_FALSE(fs::exists(journal_->directory().path() / ".lock")) << "nothing is made before the first append";

    // Positions count the line feed: ten bytes of record end at 11.
    EXPECT_EQ(ok(appender.append("0123456789")), 11u);
    EXPECT_TRUE(lock_is_free());
    // Another appender in between: its line lands whole after ours, and our
    // next position counts it.
    EXPECT_EQ(ok(journal_->append(q_, "other")), 17u);
    // Continues from the other writer's end, 17, by three record bytes and a line feed. The
    // carriage return is kept as part of the record.
    EXPECT_EQ(ok(appender.append("ab\r")), 21u);
    EXPECT_TRUE(lock_is_free());

    EXPECT_EQ(read_bytes(log()), "0123456789\nother\nab\r\n");
    EXPECT_FALSE(fs::exists(torn_log()));
}

TEST_F(QueueAppenderTest, RepairsATornTailWhenItOpensTheLogAndWhenAnotherWriterLeftOne)
{
    // The `y` has no line feed, so it is cut away at offset 2 and `a` with its line feed ends at
    // 4.
    write_bytes(log(), "x\ny");
    QueueAppender appender(journal_->directory(), q_);
    EXPECT_EQ(ok(appender.append("a")), 4u);
    EXPECT_EQ(read_bytes(log()), "x\na\n");
    EXPECT_EQ(repairs(), 1u);

    EXPECT_EQ(ok(appender.append("b")), 6u);
    EXPECT_EQ(repairs(), 1u) << "an appender's own whole lines need no repair";

    // A writer that died in mid-line after our last append.
    write_bytes(log(), read_bytes(log()) + "half a rec");
    // The rewrite keeps the same file, so an appender holding it open sees the ten stray bytes
    // after offset 6. They are cut, and the new line ends at 8 instead of 18.
    EXPECT_EQ(ok(appender.append("c")), 8u);
    EXPECT_EQ(read_bytes(log()), "x\na\nb\nc\n");
    EXPECT_EQ(repairs(), 2u);
}

TEST_F(QueueAppenderTest, StartsANewLogWhenItsLogWasDeleted)
{
    QueueAppender appender(journal_->directory(), q_);
    ASSERT_TRUE(appender.append("first"));
    // Removing the name does not close a file that is held open. An appender that went on writing
    // to its old descriptor would put the record where no reader finds it; the position 7 shows
    // that counting restarted with the new file.
    fs::remove(log());
    EXPECT_EQ(ok(appender.append("second")), 7u);
    EXPECT_EQ(read_bytes(log()), "second\n");
}

TEST_F(QueueAppenderTest, RefusesBadRecordsAfterTakingTheLock)
{
    QueueAppender appender(journal_->directory(), q_);
    // Blanks alone count as an empty record.
    auto refused = appender.append(" \t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "q: a record is one non-empty line of bytes, and this one is empty");
    // The lock file exists but the log does not: the record is checked after the lock is taken and
    // before a log is created.
    EXPECT_TRUE(fs::exists(lock_path(journal_->directory().path(), q_)));
    EXPECT_FALSE(fs::exists(log()));

    refused = appender.append("a\nb");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "q: a record is one non-empty line of bytes, and this one holds a newline");
    // Refusals neither use up positions nor spoil the appender, so the first good record ends at
    // 2.
    EXPECT_EQ(ok(appender.append("a")), 2u);
}

TEST_F(QueueAppenderTest, AppendsManyRecordsAsOneWriteAndStopsAtTheFirstBadOne)
{
    QueueAppender appender(journal_->directory(), q_);
    const std::vector<std::string> batch = {"one", "two", "three"};
    // 4 + 4 + 6 bytes, line feeds included; the position returned is the end of the last record.
    EXPECT_EQ(ok(appender.append_all(batch)), 14u);
    EXPECT_TRUE(lock_is_free());

    const std::vector<std::string> broken = {"four", "fi\nve", "six"};
    // The refusal does not undo `four`, and `six` is not written although it is valid. A caller
    // that retries the whole batch would write `four` twice.
    auto refused = appender.append_all(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "q: a record is one non-empty line of bytes, and this one holds a newline");
    EXPECT_EQ(read_bytes(log()), "one\ntwo\nthree\nfour\n") << "the records before the bad one are written";
    // The log stood at 19 after `four`, and `seven` adds six bytes.
    EXPECT_EQ(ok(appender.append("seven")), 25u);
}

TEST_F(QueueAppenderTest, ALockDirectoryThatCannotBeMadeIsReportedOnEveryAppend)
{
    // A plain file under the lock directory's name makes creating that directory fail.
    write_bytes(journal_->directory().path() / ".lock", "not a directory");
    QueueAppender appender(journal_->directory(), q_);
    // The second round shows that a failed first append leaves no half-open state behind which a
    // later one would skip the directory.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = appender.append("a");
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message(), ::testing::StartsWith("cannot create "));
    }
    EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
