// Interpreting a captured stream-json run (events, usage, tool timing)
// against a bare parse of the same lines.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/event_tracker.hpp"
#include "domain/events/json_text.hpp"
#include "domain/events/timings.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "io/process/captured_line.hpp"
#include "time/rfc3339.hpp"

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

void BM_BareParse(benchmark::State& state) {
    const Capture& c = capture();
    for (auto _ : state) {
        std::size_t objects = 0;
        for (const CapturedLine& line : c.lines) {
            auto value = nlohmann::ordered_json::parse(line.bytes);
            objects += value.is_object();
        }
        benchmark::DoNotOptimize(objects);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
}

// The lines parsed once and shared by the three passes.
void BM_Interpret(benchmark::State& state) {
    const Capture& c = capture();
    for (auto _ : state) {
        // A capture that is one JSON document is read whole; this one fails
        // that test at the end of its first line.
        auto whole = events::parse_trimmed_json(c.text);
        benchmark::DoNotOptimize(whole);
        events::TimedLines lines = events::timed_lines_of(c.lines);
        auto found = events::events_from_values(lines.values, OutputFormat::stream_json);
        auto used = usage::usage_from_values(lines.values);
        auto timings = events::timings_from_timed_lines(found->events, lines,
                                                        events::Status::ok, std::nullopt,
                                                        events::TurnMarkers::none, true);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(timings);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.lines.size()));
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
BENCHMARK(BM_InterpretSeparately)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
