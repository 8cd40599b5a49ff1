// The run journal: appends per second to one queue with one and with four
// writers, each append finding and opening the queue's files (the lock
// taken, the tail checked, one line written), and the same with appenders
// that keep the files open between appends, as a run does; and the delay
// from a run's append to a `quorvel watch` follower's handing over of that
// record (median and p99, with the follower's 20 ms poll and 250 ms idle
// wait).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "transport/queue_appender.hpp"
#include "transport/transport.hpp"
#include "watch/announcement.hpp"
#include "watch/follow.hpp"

namespace {

namespace fs = std::filesystem;
namespace transport = message_bus::transport;
using Clock = std::chrono::steady_clock;

// An observation of typical size.
const std::string observation =
    R"({"type":"turn_closed","turn":3,"role":"assistant","usage":{"input_tokens":12345,"output_tokens":678},)"
    R"("started_at":"2026-01-01T00:00:00.000Z","finished_at":"2026-01-01T00:00:12.000Z","harness":"codex","model":"gpt"})";

fs::path fresh_dir(const char* name)
{
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

// The journal the append benchmarks write: made afresh before the threads
// of a run start, and removed once they have ended. Google Benchmark calls
// these once for each run, whatever its threads, outside them; set up in a
// thread instead, it would be rebuilt while other threads already append.
std::optional<transport::FileTransport> journal;
fs::path journal_dir;

void open_journal(const benchmark::State&)
{
    journal_dir = fresh_dir("journal-bench-append");
    journal.emplace(transport::FileTransport::open(journal_dir).value());
}

void remove_journal(const benchmark::State&)
{
    journal.reset();
    fs::remove_all(journal_dir);
}

void BM_Append(benchmark::State& state)
{
    const auto queue = transport::check_queue_name("bench").value();
    for (auto _ : state) {
        if (!journal->append(queue, observation)) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Threads of one process lock the queue exactly as separate processes do:
// each append opens its own lock file description.
BENCHMARK(BM_Append)
    ->Setup(open_journal)
    ->Teardown(remove_journal)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_AppendKeptOpen(benchmark::State& state)
{
    // One appender a thread, each with its own open files, as runs have.
    transport::QueueAppender appender(journal->directory(), transport::check_queue_name("bench").value());
    for (auto _ : state) {
        if (!appender.append(observation)) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendKeptOpen)
    ->Setup(open_journal)
    ->Teardown(remove_journal)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_AppendToFollower(benchmark::State& state)
{
    const fs::path dir = fresh_dir("journal-bench-follow");
    auto run = quorvel::watch::announce_run(dir, "bench").value();
    transport::QueueAppender appender(run.journal.directory(), run.queue);

    constexpr std::size_t records = 400;
    std::vector<std::atomic<std::int64_t>> received(records);
    for (auto& at : received) {
        at = -1;
    }
    std::thread follower([&] {
        (void)quorvel::watch::follow_session(dir, "bench", [&](std::string_view line)
                                                               -> std::expected<quorvel::watch::LineAnswer,
                                                                                quorvel::cli::CliError> {
            if (line == "end") {
                return quorvel::watch::LineAnswer::stop(0);
            }
            const auto seq = std::stoull(std::string(line.substr(line.rfind(':') + 1)));
            received[seq] = Clock::now().time_since_epoch().count();
            return quorvel::watch::LineAnswer::go_on();
        });
    });

    // Appends come at random moments, as a run's observations do, so the
    // follower is caught at every point of its poll.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gap_ms(0, 60);
    std::vector<double> delays_ms;
    std::size_t seq = 0;
    for (auto _ : state) {
        if (seq == records) {
            state.SkipWithError("more iterations than records");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const auto sent = Clock::now();
        if (!appender.append(observation.substr(0, observation.size() - 1) + R"(,"seq":)" + std::to_string(seq) +
                             "}")) {
            state.SkipWithError("append failed");
            break;
        }
        while (received[seq].load() < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto delay = Clock::duration(received[seq].load()) - sent.time_since_epoch();
        delays_ms.push_back(std::chrono::duration<double, std::milli>(delay).count());
        ++seq;
    }
    (void)appender.append("end");
    follower.join();
    fs::remove_all(dir);

    std::ranges::sort(delays_ms);
    if (!delays_ms.empty()) {
        const auto at = [&](double q) {
            return delays_ms[std::min(delays_ms.size() - 1, static_cast<std::size_t>(q * delays_ms.size()))];
        };
        state.counters["median_ms"] = at(0.5);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = delays_ms.back();
    }
}
BENCHMARK(BM_AppendToFollower)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
