// Appending records under the queue's lock, the repair of a torn last line,
// staged whole-file writes, and reading records back from any boundary.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/private_dir.hpp"
#include "json/parse.hpp"
#include "journal_files.hpp"
#include "scratch_dir.hpp"
#include "transport/queue_log.hpp"
#include "transport/transport.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using namespace message_bus::transport;

// Gives each test a fresh journal in a scratch directory and the paths of queue `q`'s files, so
// that a test can plant bytes by hand and then go through the transport, or the other way round.
class QueueLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opening can fail, so the journal sits in an optional and is filled only after the check;
        // a failed ASSERT here keeps the test body from running.
        auto opened = FileTransport::open(dir_.path() / "journal");
        ASSERT_TRUE(opened);
        journal_.emplace(std::move(*opened));
    }

    const FileTransport& journal() const { return *journal_; }
    fs::path log() const { return queue_log_path(journal_->directory().path(), q_); }
    fs::path torn_log() const { return torn_log_path(journal_->directory().path(), q_); }

    ScratchDir dir_;
    std::optional<FileTransport> journal_;
    QueueName q_ = queue("q");
};

TEST_F(QueueLogTest, FirstAppendCreatesLogAndLockFileWithPrivateModes)
{
    auto end = journal().append(q_, "0123456789");
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, 11u);
    EXPECT_EQ(read_bytes(log()), "0123456789\n");
    // The lock file lives in the `.lock` folder and not beside the log.
    EXPECT_TRUE(fs::exists(journal().directory().path() / ".lock" / "q.lock"));
    EXPECT_FALSE(fs::exists(journal().directory().path() / "q.lock"));

    struct stat info {};
    ASSERT_EQ(::stat(log().c_str(), &info), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(journal().directory().path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((journal().directory().path() / ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto second = journal().append(q_, "ab\r");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 15u);
    auto batch = journal().read(q_, std::nullopt, 10);
    ASSERT_TRUE(batch);
    // Each record carries the position just after its line feed. That is the value `append`
    // returned for it, and the one to pass as the start of the next read.
    EXPECT_THAT(batch->records, ::testing::ElementsAre(QueueRecord{"0123456789", 11}, QueueRecord{"ab\r", 15}));
}

TEST_F(QueueLogTest, BadRecordsAreRefusedAndLeaveTheLogAlone)
{
    // The log starts with a good line, so that a refused append which cut or added anything would
    // show.
    write_bytes(log(), "x\n");
    const struct {
        const char* record;
        const char* message;
    } cases[] = {
        {"", "q: a record is one non-empty line of bytes, and this one is empty"},
        {" \t\r\f", "q: a record is one non-empty line of bytes, and this one is empty"},
        {"a\nb", "q: a record is one non-empty line of bytes, and this one holds a newline"},
    };
    for (const auto& c : cases) {
        auto end = journal().append(q_, c.record);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().message(), c.message);
    }
    EXPECT_EQ(read_bytes(log()), "x\n");
}

TEST_F(QueueLogTest, AppendCutsATornTailAndNotesTheRepair)
{
    // `offset` and `bytes` describe what was cut. In the first row the tail `y` starts at 2 and is
    // one byte long; in the second there is no line feed at all, so all three bytes go and the new
    // record starts the file.
    const struct {
        const char* before;
        const char* after;
        std::uint64_t end;
        std::uint64_t offset;
        std::uint64_t bytes;
    } cases[] = {
        {"x\ny", "x\na\n", 4, 2, 1},
        {"abc", "a\n", 2, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // Clears the note of the previous row, so that the whole file can be parsed below as a
        // single JSON value.
        fs::remove(torn_log());
        write_bytes(log(), c.before);
        auto end = journal().append(q_, "a");
        ASSERT_TRUE(end) << end.error().message();
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(read_bytes(log()), c.after);

        const std::string notes = read_bytes(torn_log());
        ASSERT_TRUE(notes.ends_with("\n"));
        auto note = platform::json::parse(notes);
        ASSERT_TRUE(note) << notes;
        const std::vector<std::string> keys = {"at", "offset", "bytes", "healed_by"};
        std::vector<std::string> found;
        // Collected in the order the parser yields them, so the comparison checks the order of the
        // keys as well as their names.
        for (const auto& [key, _] : note->items()) found.push_back(key);
        EXPECT_EQ(found, keys);
        EXPECT_EQ((*note)["offset"], c.offset);
        EXPECT_EQ((*note)["bytes"], c.bytes);
        // The append ran in this process, so the note must carry this process's id.
        EXPECT_EQ((*note)["healed_by"], static_cast<std::uint64_t>(::getpid()));
        const std::string at = (*note)["at"];
        EXPECT_THAT(at, ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
    }
}

TEST_F(QueueLogTest, ReadersPassOverBlankLinesAndReportTheTail)
{
    write_bytes(log(), "a\n\n  \nb\n");
    auto all = journal().read(q_, std::nullopt, 10);
    ASSERT_TRUE(all);
    // Blank lines give no record but still take up bytes: `a` ends at 2, the empty line at 3, the
    // line of two spaces at 6 and `b` at 8.
    EXPECT_THAT(all->records, ::testing::ElementsAre(QueueRecord{"a", 2}, QueueRecord{"b", 8}));
    EXPECT_FALSE(all->partial);

    write_bytes(log(), "a\nb");
    auto with_tail = journal().read(q_, 0, 1);
    ASSERT_TRUE(with_tail);
    EXPECT_THAT(with_tail->records, ::testing::ElementsAre(QueueRecord{"a", 2}));
    ASSERT_TRUE(with_tail->partial);
    // The tail is given as offset and length: one byte, `b`, starting at 2. It is reported
    // although the limit of one record was already used up, since no whole record follows.
    EXPECT_EQ(*with_tail->partial, (PartialRecord{2, 1}));

    // With a limit of zero the record `a` is still ahead, so the torn tail behind it is not
    // reported either.
    auto none_asked = journal().read(q_, 0, 0);
    ASSERT_TRUE(none_asked);
    EXPECT_TRUE(none_asked->records.empty());
    EXPECT_FALSE(none_asked->partial);

    write_bytes(log(), "a\nb\nc");
    auto capped = journal().read(q_, 0, 1);
    ASSERT_TRUE(capped);
    EXPECT_THAT(capped->records, ::testing::ElementsAre(QueueRecord{"a", 2}));
    EXPECT_FALSE(capped->partial) << "a record lies beyond the one given";
    // Starting from the position the capped read returned gives the record left out before, and
    // now that nothing whole lies beyond it the tail at 4 is reported too.
    auto rest = journal().read(q_, 2, 5);
    ASSERT_TRUE(rest);
    EXPECT_THAT(rest->records, ::testing::ElementsAre(QueueRecord{"b", 4}));
    EXPECT_EQ(rest->partial, (PartialRecord{4, 1}));
}

TEST_F(QueueLogTest, ReadPositionsOutsideTheRecordsAreRefused)
{
    write_bytes(log(), "ab\ncd\n");
    // The end of the log is a valid place to read from: a reader that has caught up gets an empty
    // batch, not an error.
    auto at_end = journal().read(q_, 6, 10);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->records.empty());
    EXPECT_FALSE(at_end->partial);

    auto past = journal().read(q_, 7, 10);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(),
              "q: position 7 is past the end of the queue, which ends at 6; the log was replaced or truncated");
    // Position 1 falls between `a` and `b`; only 0 and the places just after a line feed, here 3
    // and 6, are starts of records.
    auto inside = journal().read(q_, 1, 10);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message(), "q: position 1 is not a record boundary");

    // A queue with no log reads like an empty one that ends at 0: starting at 0 or with no
    // position works, and starting at 1 is past the end.
    const QueueName missing = queue("never");
    auto empty = journal().read(missing, std::nullopt, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->records.empty());
    auto from_zero = journal().read(missing, 0, 10);
    ASSERT_TRUE(from_zero);
    auto beyond = journal().read(missing, 1, 10);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(),
              "never: position 1 is past the end of the queue, which ends at 0; the log was replaced or truncated");
}

TEST_F(QueueLogTest, LongLogsAreReadInBatchesThatJoinUp)
{
    // More than one read chunk of records, each of a different length, so
    // that batch edges fall anywhere in the chunks.
    std::vector<std::string> written;
    for (int i = 0; i < 3000; ++i) {
        // The number makes each record recognisable and the padding of 0 to 299 bytes varies its
        // length. Altogether the log comes to 462,390 bytes, line feeds included.
        written.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'r'));
        ASSERT_TRUE(journal().append(q_, written.back()));
    }
    std::vector<std::string> read;
    // No position at first, which reads from the start of the log; after that it is the end of the
    // last record received.
    std::optional<std::uint64_t> from;
    for (;;) {
        auto batch = journal().read(q_, from, 256);
        ASSERT_TRUE(batch) << batch.error().message();
        // An empty batch is the only way out of the loop, so a reader that returned one early
        // would lose records and fail the final comparison. 3000 records need at least twelve
        // batches of up to 256.
        if (batch->records.empty()) break;
        EXPECT_LE(batch->records.size(), 256u);
        for (auto& record : batch->records) {
            read.push_back(record.bytes);
            // A position that was off by even one byte would make the next read fail as no record
            // boundary, or skip or repeat a record.
            from = record.next;
        }
    }
    EXPECT_EQ(read, written);
}

TEST_F(QueueLogTest, StagedWritesNameTheStepThatFailed)
{
    const platform::fs::OpenDir& dir = journal().directory();
    const fs::path target = dir.path() / "doc";
    ASSERT_TRUE(write_staged(dir, "doc", "one"));
    // The second write replaces the whole content under the same name; nothing of the first is
    // kept.
    ASSERT_TRUE(write_staged(dir, "doc", "two"));
    EXPECT_EQ(read_bytes(target), "two");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A directory in the target's place: the rename fails, and the staging
    // file is gone.
    const fs::path occupied = dir.path() / "occupied";
    fs::create_directory(occupied);
    fs::create_directory(occupied / "inner");
    auto renamed = write_staged(dir, "occupied", "x");
    ASSERT_FALSE(renamed);
    EXPECT_THAT(renamed.error().message(), ::testing::StartsWith("cannot rename onto " + occupied.native() + ": "));

    // A folder removed while held: the staging file cannot be written.
    auto gone = platform::fs::open_private_dir(dir, "gone", platform::fs::IfMissing::create);
    ASSERT_TRUE(gone) << gone.error().message;
    // The handle `gone` still refers to the folder after its name is removed, but no new file can
    // be created in it.
    fs::remove(dir.path() / "gone");
    auto unwritten = write_staged(*gone, "doc", "x");
    ASSERT_FALSE(unwritten);
    // The staging file's name starts with a dot and the target's name; only that part is compared
    // because the rest of the name and the system's text follow.
    EXPECT_THAT(unwritten.error().message(),
                ::testing::StartsWith("cannot write " + (dir.path() / "gone").native() + "/.doc."));

    // Lists the whole directory, hidden names included, so a staging file left by the successful
    // or the failed writes would be caught.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().native());
    }
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("doc", "occupied"));
}

TEST(JournalOpen, ADirectoryThatCannotBeMadeIsReported)
{
    ScratchDir dir;
    // An ordinary file stands where a parent folder is needed, so creating `journal` below it
    // fails with error 20.
    write_bytes(dir / "file", "");
    auto opened = FileTransport::open(dir / "file" / "journal");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "cannot create " + (dir / "file" / "journal").native() + ": Not a directory (os error 20)");
}

// Whoever can swap the journal's folders could hold its locks or feed a
// watcher forged records: a folder that others may change is refused.
TEST(JournalOpen, FoldersOthersCouldChangeAreRefused)
{
    ScratchDir dir;
    fs::create_directory(dir / "open-to-all");
    // Set explicitly after creation, because the process's umask would otherwise take bits away
    // from the mode.
    fs::permissions(dir / "open-to-all", fs::perms::all);
    auto loose = FileTransport::open(dir / "open-to-all");
    ASSERT_FALSE(loose);
    // The path appears twice: first as the thing that could not be created, then in the reason
    // given for it.
    EXPECT_EQ(loose.error().message(), "cannot create " + (dir / "open-to-all").native() + ": " +
                                           (dir / "open-to-all").native() +
                                           " is writable by others (mode 0777)");
    // Sticky, as /tmp is: others can no longer take our files away, but can
    // still put theirs in, a forged announcement or log among them.
    fs::permissions(dir / "open-to-all", fs::perms::all | fs::perms::sticky_bit);
    auto sticky = FileTransport::open(dir / "open-to-all");
    ASSERT_FALSE(sticky);
    EXPECT_EQ(sticky.error().message(), "cannot create " + (dir / "open-to-all").native() + ": " +
                                            (dir / "open-to-all").native() + " is writable by others (mode 1777)");

    auto opened = FileTransport::open(dir / "journal");
    ASSERT_TRUE(opened) << opened.error().message();
    fs::create_directory(dir / "theirs");
    // The link's target is an ordinary folder owned by the same user, so the refusal rests on
    // `.lock` being a link and not on where it leads.
    fs::create_directory_symlink(dir / "theirs", dir / "journal" / ".lock");
    auto appended = opened->append(queue("q"), "record");
    ASSERT_FALSE(appended);
    const fs::path lock_dir = dir / "journal" / ".lock";
    EXPECT_EQ(appended.error().message(),
              "cannot create " + lock_dir.native() + ": " + lock_dir.native() + " is a symbolic link");
    // The append stopped before anything was written: no lock file went through the link, and no
    // log was created without the lock.
    EXPECT_TRUE(fs::is_empty(dir / "theirs"));
    EXPECT_FALSE(fs::exists(dir / "journal" / "q.jsonl"));
}

// A journal that was checked once keeps to that folder: renamed away and
// replaced by someone's own folder, it neither reads what was planted nor
// writes into it.
TEST(JournalOpen, KeepsToTheFolderItOpenedWhenItsPathIsSwapped)
{
    ScratchDir dir;
    auto opened = FileTransport::open(dir / "journal");
    ASSERT_TRUE(opened) << opened.error().message();
    const auto q = queue("q");
    const auto doc = document("current.json");
    ASSERT_TRUE(opened->append(q, "before"));
    ASSERT_TRUE(opened->write_document(q, doc, "real"));

    // Renaming moves the name but not the folder that is held open, so the journal goes on working
    // in `away`. The new `journal` gets files with the very names a lookup by path would find.
    fs::rename(dir / "journal", dir / "away");
    fs::create_directory(dir / "journal");
    write_bytes(dir / "journal" / "q.jsonl", "planted\n");
    write_bytes(dir / "journal" / "current.json", "planted");

    ASSERT_TRUE(opened->append(q, "after"));
    auto batch = opened->read(q, std::nullopt, 10);
    ASSERT_TRUE(batch) << batch.error().message();
    // Two records, not one: `before` and `after` are both read from the folder first opened, and
    // `planted` is not among them.
    ASSERT_EQ(batch->records.size(), 2u);
    EXPECT_EQ(batch->records[1].bytes, "after");
    EXPECT_EQ(opened->read_document(q, doc).value(), std::optional<std::string>("real"));
    // Commits the position after `before`, which is 7, and reads it back. Cursors thus go by the
    // held folder as well, as the missing `q-cursor.json` in the new one confirms at the end.
    ASSERT_TRUE(opened->commit(q, "default", batch->records[0].next));
    EXPECT_EQ(opened->cursor(q, "default").value(), batch->records[0].next);

    EXPECT_EQ(read_bytes(dir / "away" / "q.jsonl"), "before\nafter\n");
    EXPECT_EQ(read_bytes(dir / "journal" / "q.jsonl"), "planted\n");
    EXPECT_EQ(read_bytes(dir / "journal" / "current.json"), "planted");
    // The lock folder was not made anew here either. Locking by path would let two writers hold
    // different locks for the same log.
    EXPECT_FALSE(fs::exists(dir / "journal" / ".lock"));
    EXPECT_FALSE(fs::exists(dir / "journal" / "q-cursor.json"));
}

}  // namespace
