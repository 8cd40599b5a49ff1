// Interpreting a captured stream-json run as a run result reads it (answer,
// usage, session id, events, failure signals, tool timing), against a bare
// nlohmann parse of the same lines: the time of each, the ratio of the two
// measured side by side in one benchmark, and the peak of heap memory each
// takes above what it started with.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/event_tracker.hpp"
#include "domain/events/json_text.hpp"
#include "domain/events/timings.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "io/process/captured_line.hpp"
#include "io/runner/output_reading.hpp"
#include "time/rfc3339.hpp"

#include "heap_peak.hpp"

namespace {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::io::process::CapturedLine;
namespace events = tavrin_core::domain::events;
namespace usage = tavrin_core::domain::usage;

constexpr std::size_t line_count = 100'000;

// A long agent turn: reasoning, text, tool calls and their results, and a
// closing result line with usage, in the shape a stream-json harness prints.
struct Capture {
    std::vector<CapturedLine> lines;
    std::string text;
};

const Capture& capture() {
    static const Capture built = [] {
        Capture c;
        c.lines.reserve(line_count);
        for (std::size_t i = 0; c.lines.size() < line_count - 1; ++i) {
            std::string id = "toolu_" + std::to_string(i);
            const std::string turn[] = {
                R"({"type":"assistant","message":{"id":"msg_)" + std::to_string(i) +
                    R"(","role":"assistant","content":[{"type":"thinking","thinking":"Next I should look at file )" +
                    std::to_string(i) + R"( before changing it."}]},"session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"})",
                R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
                    R"(","name":"Read","input":{"file_path":"src/module_)" + std::to_string(i) +
                    R"(.cpp","limit":200}}]},"session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"})",
                R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","content":[{"type":"text","text":"int f() {\n  return 42;\n}\n"}]}]},"session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"})",
                R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"The function returns a constant; nothing to change here."}],"usage":{"input_tokens":12,"output_tokens":40}},"session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"})",
            };
            for (const std::string& line : turn) {
                if (c.lines.size() == line_count - 1) {
                    break;
                }
                auto elapsed = static_cast<usage::Millis>(c.lines.size() * 7);
                c.lines.push_back({elapsed, platform::time::format_rfc3339_millis(elapsed), line + "\n"});
            }
        }
        std::string result =
            R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","total_cost_usd":1.25,"usage":{"input_tokens":120000,"cache_read_input_tokens":900000,"output_tokens":35000}})";
        auto elapsed = static_cast<usage::Millis>(line_count * 7);
        c.lines.push_back({elapsed, platform::time::format_rfc3339_millis(elapsed), result + "\n"});
        for (const CapturedLine& line : c.lines) {
            c.text += line.bytes;
        }
        return c;
    }();
    return built;
}

tavrin_core::io::runner::ProcessRun capture_run() {
    tavrin_core::io::runner::ProcessRun run;
    run.status = events::Status::ok;
    run.exit_code = 0;
    run.duration_ms = line_count * 7;
    run.stdout_lines = capture().lines;
    run.stdout_text = capture().text;
    return run;
}

// The shape a claude-code run asked for stream-json is read in.
const tavrin_core::io::runner::OutputShape shape{
    .format = OutputFormat::stream_json,
    .family = tavrin_core::domain::harness::HarnessFamily::claude_code,
};

std::size_t bare_parse() {
    std::size_t objects = 0;
    for (const CapturedLine& line : capture().lines) {
        auto value = nlohmann::ordered_json::parse(line.bytes);
        objects += value.is_object();
    }
    return objects;
}

void BM_BareParse(benchmark::State& state) {
    const Capture& c = capture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare_parse());
    }
    state.counters["peak_heap_MiB"] = heap_peak_mib([] { benchmark::DoNotOptimize(bare_parse()); });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

// The capture read once, as a run result reads it.
void BM_Interpret(benchmark::State& state) {
    const Capture& c = capture();
    const auto run = capture_run();
    for (auto _ : state) {
        auto found = tavrin_core::io::runner::read_output(shape, run);
        benchmark::DoNotOptimize(found);
    }
    state.counters["peak_heap_MiB"] = heap_peak_mib([&] {
        auto found = tavrin_core::io::runner::read_output(shape, run);
        benchmark::DoNotOptimize(found);
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

// The two side by side: each iteration times a bare parse and a reading of
// the same capture, so that the ratio holds under any load.
void BM_InterpretToBareParse(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto run = capture_run();
    double bare_s = 0;
    double read_s = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(bare_parse());
        const auto middle = Clock::now();
        auto found = tavrin_core::io::runner::read_output(shape, run);
        benchmark::DoNotOptimize(found);
        const auto end = Clock::now();
        bare_s += std::chrono::duration<double>(middle - start).count();
        read_s += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["bare_parse_ms"] = bare_s * 1000 / static_cast<double>(state.iterations());
    state.counters["interpret_ms"] = read_s * 1000 / static_cast<double>(state.iterations());
    state.counters["interpret_to_bare_parse"] = read_s / bare_s;
}

// Each pass reading the capture on its own, as the single-purpose entry
// points do.
void BM_InterpretSeparately(benchmark::State& state) {
    const Capture& c = capture();
    for (auto _ : state) {
        auto found = events::events_from_lines(c.text, OutputFormat::stream_json);
        auto used = usage::usage_from_output(c.text);
        auto timings = events::timings_from_output(found->events, c.lines, events::Status::ok,
                                                   std::nullopt, events::TurnMarkers::none, true);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(timings);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpret)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpretToBareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpretSeparately)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
