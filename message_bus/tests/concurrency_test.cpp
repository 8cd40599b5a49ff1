// Several processes appending to one queue while a reader follows it, and a
// writer that died in mid-record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "journal_files.hpp"
#include "process/process.hpp"
#include "scratch_dir.hpp"
#include "transport/queue_appender.hpp"
#include "transport/transport.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using namespace message_bus::transport;

// A child process appends when the test binary is started with these
// variables; the parent test below starts several at once.
const char* const child_dir_variable = "JOURNAL_CHILD_DIR";
const char* const child_id_variable = "JOURNAL_CHILD_ID";
constexpr int writers = 4;
constexpr int records_per_writer = 10'000;

// Writer, sequence number, and padding whose length varies, so that
// records of different sizes interleave.
std::string record_of(int writer, int sequence)
{
    return "{\"w\":" + std::to_string(writer) + ",\"n\":" + std::to_string(sequence) + ",\"pad\":\"" +
           std::string(static_cast<std::size_t>((sequence * 7 + writer) % 97), 'p') + "\"}";
}

TEST(JournalConcurrency, ChildAppends)
{
    const char* dir = std::getenv(child_dir_variable);
    const char* id = std::getenv(child_id_variable);
    if (dir == nullptr || id == nullptr) {
        GTEST_SKIP() << "run by JournalConcurrency.WritersInProcessesKeepWholeLinesInOrder";
    }
    auto journal = FileTransport::open(dir);
    ASSERT_TRUE(journal);
    const QueueName q = queue("shared");
    const int writer = std::atoi(id);
    // Half the writers keep their files open between appends, as a run
    // does; all of them share one lock.
    QueueAppender appender(journal->directory(), q);
    for (int n = 0; n < records_per_writer; ++n) {
        auto appended = writer % 2 == 0 ? journal->append(q, record_of(writer, n)) : appender.append(record_of(writer, n));
        ASSERT_TRUE(appended) << appended.error().message();
    }
}

TEST(JournalConcurrency, WritersInProcessesKeepWholeLinesInOrder)
{
    if (std::getenv(child_dir_variable) != nullptr) {
        GTEST_SKIP();
    }
    ScratchDir dir;
    auto journal = FileTransport::open(dir.path());
    ASSERT_TRUE(journal);
    const QueueName q = queue("shared");
    const std::string self = fs::read_symlink("/proc/self/exe").native();

    // A follower reads while the writers write: it must only ever be handed
    // whole records, in the order of the log.
    std::atomic<bool> writers_done = false;
    std::vector<std::string> followed;
    std::thread follower([&] {
        std::optional<std::uint64_t> from;
        for (;;) {
            const bool last_look = writers_done.load();
            auto batch = journal->read(q, from, 256);
            ASSERT_TRUE(batch) << batch.error().message();
            for (auto& record : batch->records) {
                from = record.next;
                followed.push_back(std::move(record.bytes));
            }
            if (batch->records.empty()) {
                if (last_look) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });

    std::vector<std::thread> threads;
    std::vector<int> codes(writers, -1);
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            platform::process::Command command{
                .program = self,
                .args = {"--gtest_filter=JournalConcurrency.ChildAppends"},
                .env_set = {{child_dir_variable, dir.path().native()}, {child_id_variable, std::to_string(i)}},
                .stdin_mode = platform::process::StdinMode::null,
            };
            auto output = platform::process::run(command);
            codes[i] = output ? output->exit.code : -2;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writers_done = true;
    follower.join();
    for (int code : codes) {
        EXPECT_EQ(code, 0);
    }

    // Every record whole, none lost, each writer's records in its order.
    std::vector<std::string> lines;
    const std::string log = read_bytes(queue_log_path(dir.path(), q));
    ASSERT_TRUE(log.ends_with("\n"));
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * records_per_writer));
    std::map<int, int> next;
    for (const auto& line : lines) {
        const int writer = line[5] - '0';
        ASSERT_TRUE(writer >= 0 && writer < writers) << line;
        const int n = next[writer]++;
        ASSERT_EQ(line, record_of(writer, n));
    }
    EXPECT_EQ(followed, lines);
    EXPECT_FALSE(fs::exists(torn_log_path(dir.path(), q))) << "no writer died, so nothing was torn";
}

TEST(JournalCrash, ARecordCutInTheMiddleIsNeverHandedOverAndIsRepaired)
{
    ScratchDir dir;
    auto journal = FileTransport::open(dir.path());
    ASSERT_TRUE(journal);
    const QueueName q = queue("q");
    ASSERT_TRUE(journal->append(q, R"({"n":1})"));
    const std::string whole = R"({"n":2,"text":"a record that a writer never finished"})";
    {
        // A writer that died half way through its record.
        const std::string log = read_bytes(queue_log_path(dir.path(), q));
        write_bytes(queue_log_path(dir.path(), q), log + whole.substr(0, 20));
    }

    auto seen = journal->read(q, std::nullopt, 256);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->records.size(), 1u);
    EXPECT_EQ(seen->records[0].bytes, R"({"n":1})");
    EXPECT_EQ(seen->partial, (PartialRecord{8, 20}));

    // The follower keeps its place; the next append cuts the torn bytes and
    // the follower goes on at the next whole record.
    ASSERT_TRUE(journal->append(q, R"({"n":3})"));
    auto after = journal->read(q, seen->records[0].next, 256);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->records.size(), 1u);
    EXPECT_EQ(after->records[0].bytes, R"({"n":3})");
    EXPECT_FALSE(after->partial);
    const std::string note = read_bytes(torn_log_path(dir.path(), q));
    EXPECT_NE(note.find("\"offset\":8,\"bytes\":20,"), std::string::npos) << note;
}

}  // namespace
