// Announcing a run and publishing its records.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "json/parse.hpp"
#include "report/readers/failure_report.hpp"
#include "report/readers/finished.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/seen.hpp"
#include "transport/names.hpp"
#include "watch/announcement.hpp"
#include "watch/journal_publisher.hpp"
#include "watch_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace transport = message_bus::transport;
using namespace quorvel;
using watch::JournalPublisher;
using watch_test::read_bytes;
using watch_test::ScratchDir;
using watch_test::write_bytes;

// Only text that ends in a newline counts as a line: "a\nb" gives just "a", and empty text gives
// nothing. A record whose newline was not written is therefore missing from the counts the tests
// check.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(AnnounceRun, NamesAFreshQueueAndRetiresThePreviousRunsLog)
{
    ScratchDir dir;
    // A slash cannot stand inside one file name, so the document is looked up under the name from
    // announcement_name, while its JSON must hold the session exactly as given.
    const std::string session = "a/b c";
    auto names = watch::announcement_name(session);
    ASSERT_TRUE(names);

    auto first = watch::announce_run(dir.path(), session);
    ASSERT_TRUE(first) << first.error().to_string();
    // MatchesRegex has to match the whole text: the stream name, "-r" with digits, this process's
    // id, then a counter, as in "<stream>-r17-4242-0".
    EXPECT_THAT(first->queue.text(),
                ::testing::MatchesRegex(names->stream.text() + "-r[0-9]+-" + std::to_string(::getpid()) + "-[0-9]+"));
    EXPECT_EQ(read_bytes(dir / names->document.text()),
              R"({"session":"a/b c","queue":")" + first->queue.text() + R"("})");
    EXPECT_FALSE(fs::exists(transport::queue_log_path(dir.path(), first->queue))) << "the first append makes it";
    // Creates the log that the second announcement has to delete. Without this append, the later
    // check that the log is gone would pass even if nothing had been removed.
    ASSERT_TRUE(first->journal.append(first->queue, "{}"));
    write_bytes(transport::torn_log_path(dir.path(), first->queue), "kept\n");

    auto second = watch::announce_run(dir.path(), session);
    ASSERT_TRUE(second);
    // Takes the digits after the last dash, so a name ending in "-4242-7" gives 7.
    const auto counter = [](const transport::QueueName& q) {
        return std::stoull(q.text().substr(q.text().rfind('-') + 1));
    };
    // Both announcements come from this process with none between them, so the counter must have
    // moved by exactly one.
    EXPECT_EQ(counter(second->queue), counter(first->queue) + 1);
    EXPECT_FALSE(fs::exists(transport::queue_log_path(dir.path(), first->queue)));
    // Retiring a run removes its log alone. The torn log written above and the lock file, which
    // the test never creates itself, must both outlive it.
    EXPECT_TRUE(fs::exists(transport::torn_log_path(dir.path(), first->queue)));
    EXPECT_TRUE(fs::exists(transport::lock_path(dir.path(), first->queue)));
    EXPECT_THAT(read_bytes(dir / names->document.text()), ::testing::HasSubstr(second->queue.text()));
}

TEST(AnnounceRun, AnUnreadablePreviousAnnouncementDeletesNothing)
{
    ScratchDir dir;
    auto names = watch::announcement_name("s");
    ASSERT_TRUE(names);
    // The bystander has the shape of a queue name of this very session, so a cleanup that went by
    // name pattern instead of by the previous document would delete its log.
    const auto bystander = transport::check_queue_name(names->stream.text() + "-r1-1-0").value();
    write_bytes(transport::queue_log_path(dir.path(), bystander), "{}\n");
    // The three cases are text that is not JSON, a document without a queue, and a queue that
    // would climb out of the directory if used as a path.
    for (const char* previous : {"not json", R"({"session":"s"})", R"({"session":"s","queue":"../../x"})"}) {
        SCOPED_TRACE(previous);
        // Rewritten in each round, because a successful announcement replaces the document with a
        // valid one.
        write_bytes(dir / names->document.text(), previous);
        ASSERT_TRUE(watch::announce_run(dir.path(), "s"));
    }
    EXPECT_TRUE(fs::exists(transport::queue_log_path(dir.path(), bystander)));
}

TEST(AnnounceRun, FailuresLeaveThePreviousAnnouncementInPlace)
{
    ScratchDir dir;
    write_bytes(dir / "file", "");
    // The parent of the requested directory is a regular file, so creating the directory fails
    // with "Not a directory" whatever rights the user running the test has.
    auto unopened = watch::announce_run(dir / "file" / "watch", "s");
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().to_string(), "config error: cannot open the watch stream: cannot create " +
                                                (dir / "file" / "watch").native() + ": Not a directory (os error 20)");

    auto names = watch::announcement_name("s");
    ASSERT_TRUE(names);
    // A directory at the document's path makes the rename onto it fail. Its child shows afterwards
    // that what stood there was not cleared away to make room.
    fs::create_directories(dir / names->document.text() / "occupied");
    auto unstored = watch::announce_run(dir.path(), "s");
    ASSERT_FALSE(unstored);
    // Only the start is compared, which leaves the system's reason for the failed rename open.
    EXPECT_THAT(unstored.error().to_string(),
                ::testing::StartsWith("config error: cannot open the watch stream: cannot rename onto " +
                                      (dir / names->document.text()).native() + ": "));
    EXPECT_TRUE(fs::exists(dir / names->document.text() / "occupied"));

    // The space is not what gets this name refused, since "a/b c" is accepted in the first test.
    // The error must speak of naming the stream, not of opening it.
    auto refused = watch::announce_run(dir.path(), "my cursor");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::StartsWith("config error: cannot name the watch stream: "));
}

TEST(JournalPublisher, PublishesEveryRecordKindAndTheyReadBack)
{
    ScratchDir dir;
    // A result and a failure each close a journal, so the two kinds need separate publishers, and
    // separate sessions give them separate documents in the shared directory.
    JournalPublisher finishing = JournalPublisher::announce(dir.path(), "quorvel");
    ASSERT_TRUE(finishing.publication());
    finishing.publish_observation(report::ObservationMessage{.role = report::Role::assistant, .text = "hi"});
    engine::RunOutcome outcome;
    outcome.completed = true;
    outcome.max_turns = 3;
    const watch::Finished finished = finishing.publish_result(outcome, 0);
    EXPECT_FALSE(finishing.failed());

    JournalPublisher failing = JournalPublisher::announce(dir.path(), "failing");
    ASSERT_TRUE(failing.publication());
    report::FailureReport failure;
    failure.error.message = "boom";
    failing.publish_failure(failure);
    EXPECT_FALSE(failing.failed());

    // Both publishers are still alive here, so the records must have reached the file without the
    // help of a destructor.
    const auto lines = lines_of(read_bytes(transport::queue_log_path(dir.path(), finishing.publication()->queue)));
    ASSERT_EQ(lines.size(), 2u);
    auto seen = report::seen_from_text(lines[0]);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, report::Seen(report::SeenMessage{report::Role::assistant, "hi"}));

    EXPECT_THAT(lines[1], ::testing::StartsWith(R"({"type":"result","exit_code":0,"elapsed_ms":)"));
    auto result = report::finished_from_value(report::parse_own_record(lines[1]).value());
    ASSERT_TRUE(result) << result.error().text();
    // Compared with what publish_result returned, because the elapsed time is measured during that
    // call and the test cannot know it beforehand.
    EXPECT_EQ(*result, finished);

    const auto failed = lines_of(read_bytes(transport::queue_log_path(dir.path(), failing.publication()->queue)));
    ASSERT_EQ(failed.size(), 1u);
    // The test sets no schema version itself, so the 14 must come from the report's default or
    // from publishing it.
    EXPECT_THAT(failed[0], ::testing::StartsWith(R"({"type":"failure","schema_version":14,)"));
    auto read_failure = report::failure_report_from_value(report::parse_own_record(failed[0]).value());
    ASSERT_TRUE(read_failure) << read_failure.error().text();
    EXPECT_EQ(read_failure->error.message, "boom");
}

// The journal ends with how the run ended: whichever closing record comes
// first is the last line, and nothing published after it is appended.
TEST(JournalPublisher, NothingFollowsTheFirstClosingRecord)
{
    report::FailureReport failure;
    failure.error.message = "the run was interrupted by SIGTERM";
    const auto close_with_result = [](JournalPublisher& publisher) {
        publisher.publish_result(engine::RunOutcome{}, 1);
    };
    const auto close_with_failure = [&failure](JournalPublisher& publisher) { publisher.publish_failure(failure); };
    struct Row {
        const char* name;
        std::function<void(JournalPublisher&)> close;
        const char* closing_type;
    };
    for (const Row& row : {Row{"result", close_with_result, "result"}, Row{"failure", close_with_failure, "failure"}}) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        // Declared outside the inner scope because the file is read after the publisher is gone,
        // when nothing can be appended any more.
        fs::path log;
        {
            JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
            ASSERT_TRUE(publisher.publication());
            log = transport::queue_log_path(dir.path(), publisher.publication()->queue);
            publisher.publish(R"({"type":"message","n":0})");
            row.close(publisher);
            // A plain record and both kinds of closing record are tried after the close, so each
            // row also covers a second closing record of its own kind.
            publisher.publish(R"({"type":"message","n":1})");
            publisher.publish_failure(failure);
            publisher.publish_result(engine::RunOutcome{}, 0);
            // Dropping records after the close is normal and must not count as a failure.
            EXPECT_FALSE(publisher.failed());
        }
        const auto lines = lines_of(read_bytes(log));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], R"({"type":"message","n":0})");
        EXPECT_THAT(lines[1], ::testing::StartsWith(std::string(R"({"type":")") + row.closing_type + '"'));
    }
}

// An interrupt's wind-down publishes the failure from its own thread while
// the run is still in the middle of a burst of records.
TEST(JournalPublisher, AFailureInTheMiddleOfABurstEndsTheJournal)
{
    ScratchDir dir;
    fs::path log;
    {
        JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
        ASSERT_TRUE(publisher.publication());
        log = transport::queue_log_path(dir.path(), publisher.publication()->queue);
        // Holds the number of publish calls that have returned: 1,000 means records 0 to 999 were
        // handed over.
        std::atomic<int> published{0};
        std::atomic<bool> closed{false};
        std::thread run([&] {
            // Goes on well past the failure, as a run does until the
            // process ends.
            int after_closing = 0;
            for (int n = 0; after_closing < 2'000; ++n) {
                publisher.publish(R"({"type":"message","n":)" + std::to_string(n) + "}");
                published.store(n + 1);
                if (closed.load()) {
                    ++after_closing;
                }
            }
        });
        // Makes sure the failure arrives after at least 1,000 records, while the other thread goes
        // on publishing.
        while (published.load() < 1'000) {
            std::this_thread::yield();
        }
        report::FailureReport failure;
        failure.error.message = "the run was interrupted by SIGTERM";
        publisher.publish_failure(failure);
        // Set only once publish_failure has returned, so the 2,000 records counted after it are
        // certain to come after the close.
        closed.store(true);
        // The thread uses the publisher by reference, so it must end before the scope destroys the
        // publisher.
        run.join();
    }
    const auto lines = lines_of(read_bytes(log));
    // At least the 1,000 records awaited above plus the closing one. The exact number depends on
    // how the threads interleave.
    ASSERT_GE(lines.size(), 1'001u);
    EXPECT_THAT(lines.back(), ::testing::StartsWith(R"({"type":"failure",)"));
    // Stops before the closing line. Each record carries its own index, so a lost, repeated or
    // reordered record shows up as a mismatch at that line.
    for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
        ASSERT_EQ(lines[n], R"({"type":"message","n":)" + std::to_string(n) + "}") << "line " << n;
    }
}

TEST(JournalPublisher, AFailedAppendWarnsOnceAndPublishesNothingMore)
{
    ScratchDir dir;
    JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
    ASSERT_TRUE(publisher.publication());
    const fs::path log = transport::queue_log_path(dir.path(), publisher.publication()->queue);
    fs::create_directory(log);  // the log cannot be opened

    ::testing::internal::CaptureStderr();
    publisher.publish(R"({"type":"message"})");
    // Forces the append to be tried while the directory still blocks the path. Otherwise the
    // writer might first open the log after the removal below, and succeed.
    publisher.flush();
    // With the obstacle gone an append could work again, so the missing log at the end shows that
    // the publisher gave up for good.
    fs::remove(log);
    publisher.publish(R"({"type":"message"})");
    publisher.publish_result(engine::RunOutcome{}, 1);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(publisher.failed());
    // Comparing the whole captured text also proves that the later calls added no second warning.
    EXPECT_EQ(warnings, "quorvel: warning — could not publish this run for `quorvel watch` (cannot open " +
                            log.native() + ": Is a directory (os error 21)); the run continues\n");
    EXPECT_FALSE(fs::exists(log));
}

// A burst is written a batch at a time by the publisher's writer; nothing
// of it may be lost, reordered or held back.
TEST(JournalPublisher, ABurstReachesTheLogWholeAndInOrder)
{
    ScratchDir dir;
    fs::path log;
    {
        JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
        ASSERT_TRUE(publisher.publication());
        log = transport::queue_log_path(dir.path(), publisher.publication()->queue);

        // A lone record is written without anyone waiting for it.
        publisher.publish(R"({"type":"message","n":-1})");
        std::string text;
        // Polls for up to 1000 times 10 ms, about ten seconds, and stops at the first bytes. No
        // flush is called, as that would hide a record being held back.
        for (int tries = 0; tries < 1000 && text.empty(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = read_bytes(log);
        }
        EXPECT_EQ(text, "{\"type\":\"message\",\"n\":-1}\n");

        // More than one batch holds, so that the writer runs while records
        // are still coming; the publisher's end writes what is left.
        const std::string padding(600, 'x');
        for (int n = 0; n < 20'000; ++n) {
            publisher.publish(R"({"type":"message","n":)" + std::to_string(n) + R"(,"text":")" + padding + "\"}");
        }
    }
    const auto lines = lines_of(read_bytes(log));
    ASSERT_EQ(lines.size(), 20'001u);
    for (int n = 0; n < 20'000; ++n) {
        ASSERT_THAT(lines[n + 1], ::testing::StartsWith(R"({"type":"message","n":)" + std::to_string(n) + ","));
    }
}

TEST(JournalPublisher, AFailedAnnouncementWarnsAndPublishesNothing)
{
    ScratchDir dir;
    write_bytes(dir / "file", "");
    ::testing::internal::CaptureStderr();
    // The announcement still yields a publisher when it fails, so a caller can go on publishing
    // without checking. Only publication() shows that there is no queue.
    JournalPublisher publisher = JournalPublisher::announce(dir / "file" / "watch", "quorvel");
    publisher.publish(R"({"type":"message"})");
    // The capture spans the publish call too, so the exact comparison shows that the dropped
    // record adds no warning of its own.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(publisher.publication());
    EXPECT_EQ(warnings, "quorvel: warning — config error: cannot open the watch stream: cannot create " +
                            (dir / "file" / "watch").native() +
                            ": Not a directory (os error 20); `quorvel watch` will not see this run\n");
}

TEST(JournalPublisher, ElapsedTimeCountsWholeMillisecondsAndSaturates)
{
    using namespace std::chrono;
    EXPECT_EQ(watch::elapsed_millis(milliseconds(1500)), 1500u);
    // Parts of a millisecond are cut off, not rounded: 1999 microseconds give 1.
    EXPECT_EQ(watch::elapsed_millis(microseconds(1999)), 1u);
    EXPECT_EQ(watch::elapsed_millis(steady_clock::duration::max()),
              static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::duration::max()).count()));
    // A negative duration must give 0 rather than wrap round to a huge unsigned number.
    EXPECT_EQ(watch::elapsed_millis(-milliseconds(5)), 0u);

    ScratchDir dir;
    // The start time is passed in 1500 ms in the past, so the test needs no sleep. Real time still
    // passes before the result, hence only a lower bound below.
    JournalPublisher publisher(watch::announce_run(dir.path(), "quorvel").value(),
                               steady_clock::now() - milliseconds(1500));
    const watch::Finished finished = publisher.publish_result(engine::RunOutcome{}, 1);
    EXPECT_GE(finished.elapsed_ms, 1500u);
    EXPECT_EQ(finished.exit_code, 1);
}

}  // namespace
