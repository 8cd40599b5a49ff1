// Cursors, documents, snapshots and waiting, and the locked view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "journal_files.hpp"
#include "scratch_dir.hpp"
#include "transport/transport.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using namespace message_bus::transport;

// Gives each test a scratch directory of its own, a FileTransport opened on it and the queue q.
// The path helpers let a test write or check the raw files behind the transport's back.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = FileTransport::open(dir_.path());
        ASSERT_TRUE(opened);
        journal_.emplace(std::move(*opened));
    }

    const FileTransport& journal() const { return *journal_; }
    fs::path log() const { return queue_log_path(dir_.path(), q_); }
    fs::path cursor_file() const { return cursor_path(dir_.path(), q_, "default"); }

    ScratchDir dir_;
    // Optional because FileTransport has no default constructor. SetUp fills it before the test
    // body runs, which is why journal() dereferences it unchecked.
    std::optional<FileTransport> journal_;
    QueueName q_ = queue("q");
};

// A cursor file holds the number of records before the position, not the byte offset. The three
// records here end at bytes 2, 5 and 9, so committing 9 stores 3, and 3 reads back as 9.
TEST_F(JournalTest, CursorsStoreRecordCountsAndReadBackAsPositions)
{
    write_bytes(log(), "a\nbb\nccc\n");
    ASSERT_TRUE(journal().commit(q_, "default", 0));
    EXPECT_EQ(read_bytes(cursor_file()), "0");
    EXPECT_EQ(ok(journal().cursor(q_, "default")), std::optional<std::uint64_t>(0));

    ASSERT_TRUE(journal().commit(q_, "default", 9));
    EXPECT_EQ(read_bytes(cursor_file()), "3");
    EXPECT_EQ(ok(journal().cursor(q_, "default")), std::optional<std::uint64_t>(9));

    // Text that is not a plain count reads as no cursor, not as an error, while white space around
    // a number is accepted. The last case is 2 to the power of 64, one more than an unsigned
    // 64-bit count can hold.
    const struct {
        const char* stored;
        std::optional<std::uint64_t> position;
    } cases[] = {
        {"  7\n", 9},  // beyond the records: the end of the last one
        {"1", 2},
        {"x", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1 2", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        write_bytes(cursor_file(), c.stored);
        auto position = journal().cursor(q_, "default");
        ASSERT_TRUE(position) << position.error().message();
        EXPECT_EQ(*position, c.position);
    }

    // The byte 0xff cannot occur in UTF-8. Unlike the malformed numbers above, this makes the read
    // fail.
    write_bytes(cursor_file(), "\xff");
    auto unreadable = journal().cursor(q_, "default");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "cannot read " + cursor_file().native() + ": stream did not contain valid UTF-8");

    EXPECT_EQ(ok(journal().cursor(q_, "nobody")), std::optional<std::uint64_t>());
    // Upper and lower case make different consumers, each with its own file. Position 2 is the end
    // of the first record, hence the stored 1.
    ASSERT_TRUE(journal().commit(q_, "Default", 2));
    EXPECT_EQ(read_bytes(dir_ / "q-cursor.Default.json"), "1");
}

// The blank line is byte 2, so position 3 is a boundary with one record before it. The stored 1
// reads back as 2, the end of that record: a position can come back smaller, but only blank lines
// lie in between.
TEST_F(JournalTest, BlankLinesDoNotCountAndBadPositionsWriteNothing)
{
    write_bytes(log(), "a\n\nb\n");
    ASSERT_TRUE(journal().commit(q_, "default", 3));
    EXPECT_EQ(read_bytes(cursor_file()), "1");
    EXPECT_EQ(ok(journal().cursor(q_, "default")), std::optional<std::uint64_t>(2));

    // The log is 5 bytes long, so 6 is past its end, and 1 falls between the letter and its
    // newline. Neither may disturb the cursor stored before.
    auto past = journal().commit(q_, "default", 6);
    ASSERT_FALSE(past);
    EXPECT_TRUE(std::holds_alternative<Error::PastEnd>(past.error().value));
    auto inside = journal().commit(q_, "default", 1);
    ASSERT_FALSE(inside);
    EXPECT_TRUE(std::holds_alternative<Error::NotBoundary>(inside.error().value));
    EXPECT_EQ(read_bytes(cursor_file()), "1");
}

// The consumer's name becomes part of a file name, so dots and slashes have to be refused, for
// reading a cursor as well as for committing one.
TEST_F(JournalTest, ConsumerNamesCannotLeaveTheDirectory)
{
    write_bytes(log(), "a\n");
    auto escaped = journal().commit(q_, "../../x", 0);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().message(),
              R"("../../x" is not a consumer name: '.' is not one of ASCII letters, digits, `-` and `_`)");
    EXPECT_FALSE(journal().cursor(q_, "a/b"));
}

TEST_F(JournalTest, DocumentsAreReplacedWholeAndMissingOnesAreNothing)
{
    const DocumentName name = document("s.json");
    EXPECT_EQ(ok(journal().read_document(q_, name)), std::optional<std::string>());
    ASSERT_TRUE(journal().write_document(q_, name, "first"));
    // Written under another queue and read back through q: both reach the same file.
    ASSERT_TRUE(journal().write_document(queue("other"), name, "second"));
    EXPECT_EQ(ok(journal().read_document(q_, name)), std::optional<std::string>("second"));
    EXPECT_EQ(read_bytes(dir_ / "s.json"), "second");

    // A directory in the document's place is an error, where a missing document is merely nothing.
    // On Linux, error 21 is EISDIR.
    fs::create_directory(dir_ / "dir.json");
    auto unreadable = journal().read_document(q_, document("dir.json"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "cannot read " + (dir_ / "dir.json").native() + ": Is a directory (os error 21)");
}

TEST_F(JournalTest, SnapshotsFollowTheLogAndTheCursors)
{
    auto empty = journal().snapshot(q_);
    ASSERT_TRUE(empty);
    // The single 0 stands for the log, which does not exist yet; there are no cursor files to add
    // to it.
    EXPECT_EQ(*empty, Snapshot{0});

    ASSERT_TRUE(journal().append(q_, "abc"));
    auto one = journal().snapshot(q_);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 4u);
    EXPECT_EQ((*one)[0], 1u);
    // Three bytes of record and the newline that the append adds.
    EXPECT_EQ((*one)[1], 4u);

    // Another queue's files and other documents are not part of it.
    ASSERT_TRUE(journal().append(queue("qq"), "x"));
    // Both this name and the queue qq begin with q, so matching files by that prefix alone would
    // change the snapshot.
    ASSERT_TRUE(journal().write_document(q_, document("q.json"), "{}"));
    EXPECT_EQ(ok(journal().snapshot(q_)), *one);

    // Committing b before a shows that the order comes from sorting. Three files of four numbers
    // make 12, with the sizes at indexes 1, 5 and 9. The cursors hold one digit each: 1 for
    // position 4, and 0.
    ASSERT_TRUE(journal().commit(q_, "b", 4));
    ASSERT_TRUE(journal().commit(q_, "a", 0));
    auto with_cursors = journal().snapshot(q_);
    ASSERT_TRUE(with_cursors);
    ASSERT_EQ(with_cursors->size(), 12u);
    EXPECT_EQ((*with_cursors)[5], 1u) << "cursor a: one byte, listed first";
    EXPECT_EQ((*with_cursors)[9], 1u) << "cursor b: one byte";

    auto gone = FileTransport::open(dir_ / "sub");
    ASSERT_TRUE(gone);
    // The transport still holds the removed directory open. A missing log alone would only give a
    // 0, so it is the failed listing that turns this into an error.
    fs::remove(dir_ / "sub");
    auto unlisted = gone->snapshot(q_);
    ASSERT_FALSE(unlisted);
    EXPECT_THAT(unlisted.error().message(), ::testing::StartsWith("cannot list " + (dir_ / "sub").native() + ": "));
}

TEST_F(JournalTest, WaitSeesChangesMadeBeforeAndDuringIt)
{
    auto before = journal().snapshot(q_);
    ASSERT_TRUE(before);
    // A zero timeout makes this a single look. The same call after the append below reports the
    // change instead, although its time has run out just as much.
    auto unchanged = journal().wait(q_, *before, Timeout{});
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->timed_out);
    EXPECT_EQ(unchanged->snapshot, *before);

    ASSERT_TRUE(journal().append(q_, "a"));
    auto changed = journal().wait(q_, *before, Timeout{});
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->timed_out);
    EXPECT_NE(changed->snapshot, *before);

    // A cursor commit wakes a waiter as an append does. The wait has no
    // time-out to speak of, so only the change can end it.
    std::thread committer([&] {
        // The pause lets the wait begin first, but the result does not hang on it: a commit that
        // came earlier would show at the first look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(journal().commit(q_, "default", 2));
    });
    // About 4.6e18 seconds is more than the clock can hold, so this wait runs without a deadline.
    auto woken = journal().wait(q_, changed->snapshot, Timeout{std::uint64_t(1) << 62, 0});
    committer.join();
    ASSERT_TRUE(woken);
    EXPECT_FALSE(woken->timed_out);
    // Four numbers for the log and four for the new cursor file.
    EXPECT_EQ(woken->snapshot.size(), 8u);
}

TEST_F(JournalTest, LockedSectionsRepairFirstAndNestWithoutWaitingOnThemselves)
{
    // No log: the action runs and no log is made.
    int runs = 0;
    auto bare = journal().locked(q_, [&](const Transport&) -> std::expected<void, Error> {
        ++runs;
        return {};
    });
    ASSERT_TRUE(bare);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(log()));

    write_bytes(log(), "a\ntorn");
    const QueueName other = queue("other");
    // The sections nest from q into q again and then into other. Taking q's lock a second time
    // would make the test hang rather than fail.
    auto nested = journal().locked(q_, [&](const Transport& view) -> std::expected<void, Error> {
        EXPECT_EQ(read_bytes(log()), "a\n") << "repaired before the action";
        if (auto appended = view.append(q_, "b"); !appended) return std::unexpected(appended.error());
        return view.locked(q_, [&](const Transport& again) -> std::expected<void, Error> {
            if (auto appended = again.append(q_, "c"); !appended) return std::unexpected(appended.error());
            return again.locked(other, [&](const Transport& both) -> std::expected<void, Error> {
                if (auto appended = both.append(other, "o"); !appended) return std::unexpected(appended.error());
                // The view made for other still counts q as held, so this append goes ahead
                // without locking.
                if (auto appended = both.append(q_, "d"); !appended) return std::unexpected(appended.error());
                return {};
            });
        });
    });
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ(read_bytes(log()), "a\nb\nc\nd\n");
    EXPECT_EQ(read_bytes(queue_log_path(dir_.path(), other)), "o\n");
    // The torn bytes start right after the first record, at offset 2, and there are four of them.
    EXPECT_NE(read_bytes(torn_log_path(dir_.path(), q_)).find("\"offset\":2,\"bytes\":4"), std::string::npos);

    // An action's error comes back unchanged, and the lock is free after.
    auto failed = journal().locked(q_, [](const Transport&) -> std::expected<void, Error> {
        return std::unexpected(Error{Error::Other{"test", "no"}});
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no");
    // This append takes the lock afresh, so it would hang if the failed section had kept it.
    EXPECT_TRUE(journal().append(q_, "e"));
}

}  // namespace
