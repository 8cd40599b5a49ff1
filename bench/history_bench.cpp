// Writing a history of 100,000 runs with 10 events each through the history
// writer (session log, index segments), then reading the session log back a
// run at a time, over 10,000 and 100,000 runs. Both report runs per second;
// the reading also the peak of heap memory it takes, which must not grow
// with the number of runs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/history/run_id.hpp"
#include "io/history/history_reader.hpp"
#include "io/history/history_writer.hpp"

#include "heap_peak.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::events::ToolCallStatus;
using tavrin_core::domain::history::RunId;
using tavrin_core::io::history::HistoryWriter;

// Both the count `write_history` falls back on and the larger of the two sizes read back.
// `history_write` computes its rate from this constant, so it must go on writing with the default
// count.
constexpr std::int64_t runs = 100'000;
// Used to build the events and again to check what is read back, so the two cannot drift apart.
constexpr std::uint64_t events_per_run = 10;

// A measured codex turn: five timed tool calls, each followed by a message.
tavrin_core::io::run::RunResult sample_result()
{
    tavrin_core::io::run::RunResult result;
    result.harness = "codex";
    result.harness_id = "codex";
    result.status = Status::ok;
    result.exit_code = 0;
    result.duration_ms = 12'000;
    // The figures agree with each other: five calls of 800 ms make the 4,000 ms of tool time, and
    // the start and finish lie the 12,000 ms of `duration_ms` apart.
    result.telemetry = tavrin_core::io::run::ProviderMeasuredTelemetry{
        .model_ms = 7'000,
        .tool_ms = 4'000,
        .time_to_first_token_ms = 300,
        .started_at = "2026-01-01T00:00:00.000Z",
        .finished_at = "2026-01-01T00:00:12.000Z",
    };
    result.text = "Fixed the failing parser test and ran the suite again.";
    result.usage.input_tokens = 12'345;
    result.usage.output_tokens = 678;
    result.usage.cost_usd = 0.0123;
    std::vector<ActionEvent> events;
    for (std::uint64_t i = 0; i < events_per_run; ++i) {
        // Even indexes become tool calls: with ten events, 0, 2, 4, 6 and 8 are calls `call_0` to
        // `call_8`, and the odd ones are messages.
        if (i % 2 == 0) {
            events.push_back(ActionEvent{.kind = "tool_call",
                                         .name = "shell",
                                         .input = tavrin_core::Json::parse(R"({"command":"cargo test -p parser"})"),
                                         .index = i,
                                         .tool_call_id = "call_" + std::to_string(i),
                                         .started_at = "2026-01-01T00:00:01.000Z",
                                         .finished_at = "2026-01-01T00:00:01.800Z",
                                         .duration_ms = 800,
                                         .status = ToolCallStatus::completed});
        } else {
            events.push_back(ActionEvent{.kind = "message", .output = "test result: ok. 42 passed", .index = i});
        }
    }
    result.events = std::move(events);
    return result;
}

// Reading needs only `log`; `root` is kept so that the benchmark can remove the whole directory
// afterwards, which nothing here does on destruction.
struct Store {
    fs::path root;
    fs::path log;
};

fs::path fresh_directory()
{
    // `mkdtemp` writes the name it chose over the six X's, so the pattern must be a mutable
    // string; the returned path copies it before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "history-bench-XXXXXX").native();
    return ::mkdtemp(pattern.data());
}

// Appends one prepared result `count` times, each under a newly minted id. A failure aborts the
// program, so no timing comes from a partly written history. The writer is destroyed on return,
// before the caller reads or removes the store.
Store write_history(const fs::path& root, std::int64_t count = runs)
{
    auto writer = HistoryWriter::open(root / "history", "/work/project", "bench", {{"suite", "bench"}});
    if (!writer) {
        std::abort();
    }
    const auto result = sample_result();
    for (std::int64_t i = 0; i < count; ++i) {
        if (!writer->append_run(RunId::mint(), PermissionMode::edit, "gpt-5", "fix the parser", result)) {
            std::abort();
        }
    }
    return {root, writer->session_log_path()};
}

void history_write(benchmark::State& state)
{
    for (auto _ : state) {
        // Making and removing the directory stay off the clock; opening the writer, building the
        // sample and appending are timed.
        state.PauseTiming();
        const fs::path root = fresh_directory();
        state.ResumeTiming();
        const Store store = write_history(root);
        state.PauseTiming();
        fs::remove_all(store.root);
        state.ResumeTiming();
    }
    state.counters["runs_per_second"] =
        benchmark::Counter(static_cast<double>(runs * state.iterations()), benchmark::Counter::kIsRate);
}
// One iteration already covers 100,000 runs. Real time is used because waiting for the disk does
// not show in CPU time.
BENCHMARK(history_write)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void history_read(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    // Written before the loop, so neither the time nor the heap peak of writing counts towards the
    // reading.
    const Store store = write_history(fresh_directory(), count);
    double peak = 0;
    for (auto _ : state) {
        std::int64_t read_runs = 0;
        std::size_t last_events = 0;
        peak = std::max(peak, heap_peak_mib([&] {
            auto read = tavrin_core::io::history::for_each_history_run(
                store.log, [&](tavrin_core::domain::history::HistoryRun&& run) {
                    // Only two numbers outlive the callback. Keeping the runs themselves would
                    // make the measured peak grow with their count.
                    ++read_runs;
                    last_events = run.events ? run.events->size() : 0;
                });
            // A run without events counts as 0 and so fails here too, which keeps a short or
            // failed read from passing as a fast one.
            if (!read || read_runs != count || last_events != events_per_run) {
                state.SkipWithError("history did not read back whole");
            }
        }));
    }
    state.counters["runs_per_second"] =
        benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_heap_MiB"] = peak;
    fs::remove_all(store.root);
}
BENCHMARK(history_read)->Arg(10'000)->Arg(runs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
