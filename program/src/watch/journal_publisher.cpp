#include "watch/journal_publisher.hpp"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "json/masked_text.hpp"
#include "json/writer.hpp"
#include "report/report_writer.hpp"
#include "transport/queue_appender.hpp"

namespace quorvel::watch {
namespace {

void warn(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed)
{
    using namespace std::chrono;
    if (elapsed.count() < 0) {
        return 0;
    }
    const auto seconds = duration_cast<std::chrono::seconds>(elapsed);
    const auto fraction = duration_cast<milliseconds>(elapsed - seconds);
    const auto whole = static_cast<std::uint64_t>(seconds.count());
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (whole > (most - static_cast<std::uint64_t>(fraction.count())) / 1000) {
        return most;
    }
    return whole * 1000 + static_cast<std::uint64_t>(fraction.count());
}

// How long the writer lets a batch gather after its first record: long
// enough to take a burst in a few writes, short beside a follower's look
// every 20 ms.
constexpr auto gathering = std::chrono::milliseconds(5);
// A batch this large is written without waiting longer.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;
// A writer this far behind holds publishing back, so that records cannot
// pile up without bound.
constexpr std::size_t most_pending_bytes = std::size_t{4} << 20;

struct JournalPublisher::Queue {
    explicit Queue(const Publication& publication)
        : appender(publication.journal.directory(), publication.queue)
    {
    }

    // The writer thread's loop: waits for a first record, lets more gather,
    // and appends them all at once, until the publisher ends.
    void write_batches()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !records.empty() || ending; });
            if (records.empty()) {
                return;
            }
            wake.wait_for(lock, gathering, [this] { return ending || waiting > 0 || bytes >= batch_bytes; });
            write_waiting(lock, true);
        }
    }

    // Appends every waiting record with one write. The writer thread lets
    // go of the lock meanwhile, so that publishing goes on; without a
    // writer thread the lock is kept, as the appender takes one caller at a
    // time.
    void write_waiting(std::unique_lock<std::mutex>& lock, bool let_go)
    {
        const std::vector<std::string> batch = std::exchange(records, {});
        bytes = 0;
        writing = true;
        if (let_go) {
            lock.unlock();
        }
        auto appended = appender.append_all(batch);
        if (let_go) {
            lock.lock();
        }
        writing = false;
        if (!appended && !failed) {
            failed = true;
            records.clear();
            bytes = 0;
            warn("quorvel: warning — could not publish this run for `quorvel watch` (" + appended.error().message() +
                 "); the run continues\n");
        }
        written.notify_all();
    }

    // True once every record handed over is in the log, or cannot be.
    bool settled() const { return failed || (records.empty() && !writing); }

    message_bus::transport::QueueAppender appender;  // the writer thread's alone
    std::mutex mutex;
    std::condition_variable wake;     // the writer: records came, someone waits, or the end
    std::condition_variable written;  // publishers and flushers: a batch is written
    std::vector<std::string> records;
    std::size_t bytes = 0;
    std::size_t waiting = 0;  // flushers waiting for the log
    bool writing = false;
    bool ending = false;
    bool failed = false;
    bool closed = false;  // the closing record is queued: nothing more is taken
    std::thread writer;      // started by the first record
    bool unthreaded = false;  // no writer thread could be started: each record is written at once
};

JournalPublisher::JournalPublisher(std::optional<Publication> publication, Clock::time_point started)
    : publication_(std::move(publication)), started_(started)
{
    if (publication_) {
        queue_ = std::make_unique<Queue>(*publication_);
    }
}

JournalPublisher::JournalPublisher(JournalPublisher&&) noexcept = default;

JournalPublisher& JournalPublisher::operator=(JournalPublisher&& other) noexcept
{
    if (this != &other) {
        end_writer();
        publication_ = std::move(other.publication_);
        started_ = other.started_;
        queue_ = std::move(other.queue_);
    }
    return *this;
}

JournalPublisher::~JournalPublisher()
{
    end_writer();
}

void JournalPublisher::end_writer()
{
    if (!queue_ || !queue_->writer.joinable()) {
        return;
    }
    {
        std::scoped_lock hold(queue_->mutex);
        queue_->ending = true;
    }
    queue_->wake.notify_one();
    queue_->writer.join();
}

JournalPublisher JournalPublisher::announce(const std::filesystem::path& dir, std::string_view session)
{
    auto publication = announce_run(dir, session);
    if (!publication) {
        warn("quorvel: warning — " + publication.error().to_string() + "; `quorvel watch` will not see this run\n");
        return JournalPublisher(std::nullopt);
    }
    return JournalPublisher(std::move(*publication));
}

std::string JournalPublisher::publish(std::string record)
{
    std::string masked = platform::json::mask_secrets_in_json(std::move(record));
    enqueue(masked, Closes::no);
    return masked;
}

void JournalPublisher::enqueue(std::string_view record, Closes closes)
{
    if (!queue_) {
        return;
    }
    Queue& queue = *queue_;
    std::unique_lock lock(queue.mutex);
    queue.written.wait(lock, [&queue] { return queue.failed || queue.closed || queue.bytes < most_pending_bytes; });
    if (queue.failed || queue.closed) {
        return;
    }
    const bool first = queue.records.empty();
    queue.records.emplace_back(record);
    queue.bytes += record.size();
    if (closes == Closes::yes) {
        // The run goes on while an interrupt's wind-down publishes its
        // failure, possibly in the middle of a burst of records: the journal
        // must keep ending with how the run ended. Publishers waiting for
        // room give up now.
        queue.closed = true;
        queue.written.notify_all();
    }
    if (!queue.writer.joinable() && !queue.unthreaded) {
        try {
            queue.writer = std::thread([&queue] { queue.write_batches(); });
        } catch (const std::system_error&) {
            // Out of threads (a process limit): publishing still works, a
            // record at a time.
            queue.unthreaded = true;
        }
    }
    if (queue.unthreaded) {
        queue.write_waiting(lock, false);
        return;
    }
    // The writer is woken for a batch's first record and when the batch is
    // full; in between it is left to gather.
    if (first || (queue.bytes >= batch_bytes && queue.bytes - record.size() < batch_bytes)) {
        queue.wake.notify_one();
    }
}

void JournalPublisher::flush()
{
    if (!queue_) {
        return;
    }
    Queue& queue = *queue_;
    std::unique_lock lock(queue.mutex);
    if (queue.settled()) {
        return;
    }
    ++queue.waiting;
    queue.wake.notify_one();
    queue.written.wait(lock, [&queue] { return queue.settled(); });
    --queue.waiting;
}

bool JournalPublisher::failed()
{
    if (!queue_) {
        return false;
    }
    flush();
    std::scoped_lock hold(queue_->mutex);
    return queue_->failed;
}

void JournalPublisher::publish_observation(const report::Observation& observation)
{
    publish(report::to_json(observation));
}

Finished JournalPublisher::publish_result(const engine::RunOutcome& outcome, std::int32_t exit_code)
{
    Finished finished = build_finished(outcome, exit_code, elapsed_millis(Clock::now() - started_));
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_string("type", "result");
    write_members(object, finished);
    object.end();
    publish_closing(out.take());
    return finished;
}

void JournalPublisher::publish_failure(const report::FailureReport& failure)
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_string("type", "failure");
    report::write_members(object, failure);
    object.end();
    publish_closing(out.take());
}

void JournalPublisher::publish_closing(std::string record)
{
    enqueue(platform::json::mask_secrets_in_json(std::move(record)), Closes::yes);
    flush();
}

}  // namespace quorvel::watch
