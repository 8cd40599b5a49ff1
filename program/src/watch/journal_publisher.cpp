#include "watch/journal_publisher.hpp"

#include <cstdio>
#include <limits>
#include <string>

#include "json/writer.hpp"
#include "report/report_writer.hpp"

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

JournalPublisher::JournalPublisher(std::optional<Publication> publication, Clock::time_point started)
    : publication_(std::move(publication)), started_(started)
{
    if (publication_) {
        appender_ = std::make_unique<message_bus::transport::QueueAppender>(publication_->journal.directory(),
                                                                            publication_->queue);
    }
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

void JournalPublisher::publish(std::string_view record)
{
    std::scoped_lock hold(*appending_);
    if (!publication_ || failed_) {
        return;
    }
    if (auto appended = appender_->append(record); !appended) {
        failed_ = true;
        warn("quorvel: warning — could not publish this run for `quorvel watch` (" + appended.error().message() +
             "); the run continues\n");
    }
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
    publish(out.text());
    return finished;
}

void JournalPublisher::publish_failure(const report::FailureReport& failure)
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_string("type", "failure");
    report::write_members(object, failure);
    object.end();
    publish(out.text());
}

}  // namespace quorvel::watch
