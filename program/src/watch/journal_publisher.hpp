#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/run.hpp"
#include "report/observation.hpp"
#include "report/report.hpp"
#include "watch/announcement.hpp"
#include "watch/finished.hpp"

namespace quorvel::watch {

// What a run keeps to publish its records for `quorvel watch`: where they
// go (nothing when the announcement failed), whether an append has failed
// (then nothing more is appended), and when the run started. Publishing
// never stops a run: the first failed append prints one warning on
// standard error, and the run goes on unpublished. Records may be published
// from two threads at once (the run's and an interrupt's wind-down); each
// is appended whole, in the order published.
//
// A long agent turn publishes tens of thousands of records in a burst, and
// one locked append each would cost more than the turn's own work. So a
// writer thread appends them: it waits a few milliseconds after the first
// record of a batch, then appends all that gathered with one write. A
// follower sees each record well within 50 ms of its publishing. The run's
// closing records, `failed`, `flush` and the end of the publisher wait
// until everything published before is in the log.
//
// The first closing record (the result or a failure) is the journal's last:
// what is published after it, by the run going on while an interrupt winds
// the process down or by a second closing record, is dropped.
class JournalPublisher {
public:
    using Clock = std::chrono::steady_clock;

    explicit JournalPublisher(std::optional<Publication> publication, Clock::time_point started = Clock::now());
    JournalPublisher(JournalPublisher&&) noexcept;
    JournalPublisher& operator=(JournalPublisher&&) noexcept;
    ~JournalPublisher();

    // Announces a run of `session` in `dir` and starts the clock. A failed
    // announcement is printed as "quorvel: warning — {error}; `quorvel
    // watch` will not see this run" on standard error, and the publisher
    // then publishes nothing.
    static JournalPublisher announce(const std::filesystem::path& dir, std::string_view session);

    // Queues one record (one compact JSON object) for the run's queue,
    // masked as all quorvel writes (`platform::json::mask_secrets_in_json`);
    // nothing once a closing record is published. Gives back the record as
    // masked, so that what the console shows of it is what a watcher reads.
    std::string publish(std::string record);

    // The observation's compact JSON as one record.
    void publish_observation(const report::Observation& observation);

    // Builds the run's result from `outcome`, with the milliseconds since
    // the start, publishes it as the closing {"type":"result", ...}, and
    // gives it back for the closing summary, published or not. Returns once
    // it is in the log.
    Finished publish_result(const engine::RunOutcome& outcome, std::int32_t exit_code);

    // Publishes the closing {"type":"failure", ...} with the failure
    // report's members, and returns once it is in the log.
    void publish_failure(const report::FailureReport& failure);

    // Waits until every record published so far is in the log (or an append
    // has failed).
    void flush();

    const std::optional<Publication>& publication() const { return publication_; }
    // Whether an append has failed, once what was published is written.
    bool failed();
    Clock::time_point started() const { return started_; }

private:
    struct Queue;

    enum class Closes : bool { no, yes };

    // Queues `record` unless the queue is closed or has failed; a record
    // that closes the journal closes the queue to anything later.
    void enqueue(std::string_view record, Closes closes);

    // Queues a closing record, masked, unless one came first, and waits
    // until everything queued is in the log.
    void publish_closing(std::string record);

    // Has the writer thread write what is queued, and waits for it to end.
    void end_writer();

    std::optional<Publication> publication_;
    Clock::time_point started_;
    // Shared with the writer thread; behind a pointer so the publisher stays
    // movable.
    std::unique_ptr<Queue> queue_;
};

// Whole milliseconds of `elapsed` (seconds times 1000 plus the whole
// milliseconds of the fraction), the largest value when it does not fit;
// 0 for a negative span.
std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed);

}  // namespace quorvel::watch
