#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/run.hpp"
#include "report/observation.hpp"
#include "report/report.hpp"
#include "transport/queue_appender.hpp"
#include "watch/announcement.hpp"
#include "watch/finished.hpp"

namespace quorvel::watch {

// What a run keeps to publish its records for `quorvel watch`: where they
// go (nothing when the announcement failed), whether an append has failed
// (then nothing more is appended), and when the run started. Publishing
// never stops a run: the first failed append prints one warning on
// standard error, and the run goes on unpublished. Records may be published
// from two threads at once (the run's and an interrupt's wind-down); each
// is appended whole. The queue's files stay open from the first record to
// the end of the run, and each record is in the log when `publish` returns,
// so a follower sees it at its next look.
class JournalPublisher {
public:
    using Clock = std::chrono::steady_clock;

    explicit JournalPublisher(std::optional<Publication> publication, Clock::time_point started = Clock::now());

    // Announces a run of `session` in `dir` and starts the clock. A failed
    // announcement is printed as "quorvel: warning — {error}; `quorvel
    // watch` will not see this run" on standard error, and the publisher
    // then publishes nothing.
    static JournalPublisher announce(const std::filesystem::path& dir, std::string_view session);

    // Appends one record (one compact JSON object) to the run's queue.
    void publish(std::string_view record);

    // The observation's compact JSON as one record.
    void publish_observation(const report::Observation& observation);

    // Builds the run's result from `outcome`, with the milliseconds since
    // the start, publishes it as {"type":"result", ...}, and gives it back
    // for the closing summary, published or not.
    Finished publish_result(const engine::RunOutcome& outcome, std::int32_t exit_code);

    // Publishes {"type":"failure", ...} with the failure report's members.
    void publish_failure(const report::FailureReport& failure);

    const std::optional<Publication>& publication() const { return publication_; }
    bool failed() const
    {
        std::scoped_lock hold(*appending_);
        return failed_;
    }
    Clock::time_point started() const { return started_; }

private:
    std::optional<Publication> publication_;
    // Behind a pointer, as the mutex, so the publisher stays movable.
    std::unique_ptr<message_bus::transport::QueueAppender> appender_;
    bool failed_ = false;
    Clock::time_point started_;
    // Held for each append; behind a pointer so the publisher stays movable.
    std::unique_ptr<std::mutex> appending_ = std::make_unique<std::mutex>();
};

// Whole milliseconds of `elapsed` (seconds times 1000 plus the whole
// milliseconds of the fraction), the largest value when it does not fit;
// 0 for a negative span.
std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed);

}  // namespace quorvel::watch
