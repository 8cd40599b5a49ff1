// Reading and writing the two JSON shapes the program handles most: a run
// report of about 1 MB and a stream of harness event lines, each measured
// against nlohmann's own parse and dump on the same input.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace {

using platform::json::ArrayWriter;
using platform::json::Layout;
using platform::json::ObjectWriter;
using platform::json::Output;

// Deterministic filler so every run measures the same bytes.
class Filler {
 public:
  // A linear congruential step, taken modulo 2^64 by unsigned wraparound. The low bits of such a
  // generator repeat after short periods, so only the top 31 are returned, giving values below
  // 2^31.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }

  // Joins words with single spaces; zero words give an empty string. Some entries hold quotes,
  // line breaks, tabs or non-ASCII letters, so that escaping and multi-byte text are part of what
  // is measured. Each word draws one number, so a changed word count also changes all the filler
  // that follows.
  std::string prose(std::size_t words) {
    static const char* const vocabulary[] = {
        "the",  "build", "fails", "because", "test", "file", "café", "naïve",  "config",
        "we",   "should", "add",  "a",       "guard", "\"quoted\"", "path/to/src", "line\n",
        "tab\t", "→",    "done", "check",   "value", "error:", "retry", "{json}", "ok"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
      if (i != 0) text += ' ';
      text += vocabulary[next() % std::size(vocabulary)];
    }
    return text;
  }

 private:
  // Each new `Filler` starts from this seed, so the report and the event lines come out the same
  // whichever benchmark asks first.
  std::uint64_t state_ = 42;
};

// Adds a usage object under `key` to whichever object is open, and ends it before returning so
// that the caller can go on writing to `parent`. It draws four numbers from the filler.
void write_usage(ObjectWriter& parent, std::string_view key, Filler& filler) {
  ObjectWriter usage = parent.field_object(key);
  usage.field_u64("input_tokens", filler.next() % 100000);
  usage.field_u64("output_tokens", filler.next() % 10000);
  usage.field_u64("cache_read_tokens", filler.next() % 50000);
  usage.field_null("cache_write_tokens");
  // The division yields mostly long fractions, such as 50000 / 7919 = 6.3139..., so number
  // formatting and parsing get real work rather than short decimals.
  usage.field_f64("cost_usd", static_cast<double>(filler.next() % 100000) / 7919.0);
  usage.end();
}

// Streams the report into one `Output` through nested writers. Each child writer is ended before
// its parent takes another field, and that order must hold for any field added here, since the
// text is written as the calls come.
std::string make_report() {
  Filler filler;
  Output out(Layout::pretty);
  ObjectWriter report(out);
  report.field_u32("schema_version", 14);
  ObjectWriter transcript = report.field_object("transcript");
  ArrayWriter messages = transcript.field_array("messages");
  // Turns alternate, even ones from the user and odd ones from the assistant, which gives 125 of
  // each.
  for (int turn = 0; turn < 250; ++turn) {
    ObjectWriter message = messages.element_object();
    message.field_string("role", turn % 2 == 0 ? "user" : "assistant");
    // Between 120 and 319 words. These texts make up much of the report's size, so changing the
    // range moves it away from the intended 1 MB.
    message.field_string("content", filler.prose(120 + filler.next() % 200));
    ArrayWriter events = message.field_array("events");
    // User turns still get an `events` field, as an empty array; assistant turns get six calls,
    // 750 in the whole report.
    for (int e = 0; e < (turn % 2 == 0 ? 0 : 6); ++e) {
      ObjectWriter event = events.element_object();
      event.field_string("kind", "tool_call");
      event.field_string("name", e % 2 == 0 ? "Bash" : "Edit");
      ObjectWriter input = event.field_object("input");
      input.field_string("command", filler.prose(8));
      input.field_string("file_path", "/work/project/src/module_" + std::to_string(filler.next() % 100) + ".cpp");
      input.field_u64("timeout", 120000);
      input.field_bool("run_in_background", false);
      input.end();
      event.field_string("output", filler.prose(40 + filler.next() % 80));
      // With at most six events a turn, steps of ten keep the indexes distinct: turn 3 uses 30 to
      // 35, turn 5 uses 50 to 55.
      event.field_u64("index", static_cast<std::uint64_t>(turn * 10 + e));
      event.field_string("tool_call_id", "toolu_" + std::to_string(filler.next()));
      event.end();
    }
    events.end();
    message.end();
  }
  messages.end();
  transcript.end();
  ArrayWriter verdicts = report.field_array("verdicts");
  for (int v = 0; v < 12; ++v) {
    ObjectWriter verdict = verdicts.element_object();
    verdict.field_string("criterion", filler.prose(12));
    verdict.field_string("kind", v % 2 == 0 ? "boolean" : "numeric");
    ObjectWriter inner = verdict.field_object("verdict");
    // Follows the same parity as `kind` above, so a boolean verdict holds a boolean and a numeric
    // one a number.
    if (v % 2 == 0) {
      inner.field_bool("value", true);
    } else {
      inner.field_f64("value", 7.5);
    }
    inner.field_string("reason", filler.prose(60));
    write_usage(inner, "usage", filler);
    inner.end();
    verdict.end();
  }
  verdicts.end();
  report.field_string("assessment", filler.prose(300));
  report.field_string("completion_reason", filler.prose(30));
  write_usage(report, "usage", filler);
  ObjectWriter telemetry = report.field_object("telemetry");
  telemetry.field_u64("wall_ms", 123456);
  for (const char* party : {"agent", "judge"}) {
    ObjectWriter side = telemetry.field_object(party);
    side.field_u64("model_ms", filler.next() % 100000);
    side.field_u64("tool_ms", filler.next() % 100000);
    write_usage(side, "usage", filler);
    std::vector<std::string> ids{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"};
    side.field_string_vec("session_ids", ids);
    side.end();
  }
  telemetry.field_u64("orchestration_ms", 4321);
  telemetry.end();
  ArrayWriter processes = report.field_array("processes");
  // Every third process is a judge, starting with the first: 14 judges and 26 agents, with pids
  // 10000 to 10039.
  for (int p = 0; p < 40; ++p) {
    ObjectWriter process = processes.element_object();
    process.field_string("role", p % 3 == 0 ? "judge" : "agent");
    process.field_string("op", "respond");
    process.field_string("program", "/usr/local/bin/tavrin");
    process.field_u32("pid", static_cast<std::uint32_t>(10000 + p));
    process.end();
  }
  processes.end();
  report.field_null("control");
  report.field_null("supervisor_control");
  report.field_bool("stopped_early", false);
  report.end();
  // Taken only after the outermost writer has ended, when the document is complete.
  return out.take();
}

// Builds 100,000 lines that rotate through four shapes, 25,000 of each: a tool call, a tool
// result, a text message and a flat status line. One filler runs through them all, so lines of the
// same shape still differ in content.
std::vector<std::string> make_event_lines() {
  Filler filler;
  std::vector<std::string> lines;
  lines.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // A new `Output` for each line makes every line a JSON document of its own, as a line-by-line
    // reader expects.
    Output out;
    ObjectWriter line(out);
    switch (i % 4) {
      case 0: {
        line.field_string("type", "assistant");
        ObjectWriter message = line.field_object("message");
        message.field_string("id", "msg_" + std::to_string(filler.next()));
        message.field_string("model", "model-large-2");
        ArrayWriter content = message.field_array("content");
        ObjectWriter use = content.element_object();
        use.field_string("type", "tool_use");
        use.field_string("id", "toolu_" + std::to_string(filler.next()));
        use.field_string("name", "Bash");
        ObjectWriter input = use.field_object("input");
        input.field_string("command", filler.prose(6));
        input.field_string("description", filler.prose(5));
        input.end();
        use.end();
        content.end();
        // Goes into `message`, not `content`, so the array has to be ended first.
        write_usage(message, "usage", filler);
        message.end();
        break;
      }
      case 1: {
        line.field_string("type", "user");
        ObjectWriter message = line.field_object("message");
        message.field_string("role", "user");
        ArrayWriter content = message.field_array("content");
        ObjectWriter result = content.element_object();
        result.field_string("type", "tool_result");
        result.field_string("tool_use_id", "toolu_" + std::to_string(filler.next()));
        result.field_string("content", filler.prose(30));
        result.field_bool("is_error", false);
        result.end();
        content.end();
        message.end();
        break;
      }
      case 2: {
        line.field_string("type", "assistant");
        ObjectWriter message = line.field_object("message");
        ArrayWriter content = message.field_array("content");
        ObjectWriter text = content.element_object();
        text.field_string("type", "text");
        text.field_string("text", filler.prose(25));
        text.end();
        content.end();
        message.end();
        break;
      }
      // Takes the lines where `i % 4` is 3. They have no nested object, which adds short, flat
      // documents to the mix.
      default: {
        line.field_string("type", "system");
        line.field_string("subtype", "status");
        line.field_f64("elapsed", static_cast<double>(filler.next() % 100000) / 1000.0);
        line.field_i32("exit_code", 0);
      }
    }
    // Shared by all four shapes and written to the outer object, so each case must have ended its
    // nested writers by now.
    line.field_string("session_id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    line.end();
    lines.push_back(out.take());
  }
  return lines;
}

// Built on the first call and kept until the program exits. The benchmarks fetch it before their
// loops, so building it is not timed, and both libraries get the same bytes.
const std::string& report_text() {
  static const std::string text = make_report();
  return text;
}

// Kept in the same way as the report, since the library may call a benchmark function several
// times while it settles on an iteration count.
const std::vector<std::string>& event_lines() {
  static const std::vector<std::string> lines = make_event_lines();
  return lines;
}

// Counts one byte more than each line holds, for the newline that would end it in a stream: lines
// of 200 and 300 bytes give 502.
std::size_t total_bytes(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const std::string& line : lines) total += line.size() + 1;
  return total;
}

void report_parse_ours(benchmark::State& state) {
  const std::string& text = report_text();
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each pass, so the time includes freeing the tree
    // as well as building it.
    auto value = platform::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(report_parse_ours)->Unit(benchmark::kMillisecond);

void report_parse_nlohmann(benchmark::State& state) {
  const std::string& text = report_text();
  for (auto _ : state) {
    // `ordered_json` keeps keys in the order they were read, where plain `nlohmann::json` would
    // sort them.
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(report_parse_nlohmann)->Unit(benchmark::kMillisecond);

void report_dump_ours(benchmark::State& state) {
  // Parsed once before the loop, so only the dumping is timed. The `*` relies on `make_report`
  // having written valid JSON.
  const auto value = *platform::json::parse(report_text());
  // Argument 0 measures compact output and 1 pretty output; `report_dump_nlohmann` uses the same
  // numbering, so results with the same suffix belong together.
  const Layout layout = state.range(0) == 0 ? Layout::compact : Layout::pretty;
  for (auto _ : state) {
    auto text = platform::json::dump(value, layout);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(report_dump_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void report_dump_nlohmann(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(report_text());
  // For nlohmann, an indent of -1 puts everything on one line, and 2 breaks lines and indents by
  // two spaces.
  const int indent = state.range(0) == 0 ? -1 : 2;
  for (auto _ : state) {
    auto text = value.dump(indent);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(report_dump_nlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One iteration parses the whole stream, so the reported time is for 100,000 lines, not for one.
void event_lines_parse_ours(benchmark::State& state) {
  const auto& lines = event_lines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto value = platform::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  // Both calls to `total_bytes` come after the loop, so walking the lines again costs no measured
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.counters["input_bytes"] = static_cast<double>(total_bytes(lines));
}
BENCHMARK(event_lines_parse_ours)->Unit(benchmark::kMillisecond);

void event_lines_parse_nlohmann(benchmark::State& state) {
  const auto& lines = event_lines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto value = nlohmann::ordered_json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
}
BENCHMARK(event_lines_parse_nlohmann)->Unit(benchmark::kMillisecond);

void event_lines_dump_ours(benchmark::State& state) {
  std::vector<platform::json::Value> values;
  // All the trees are built up front and stay in memory, which leaves only the dumping inside the
  // timed loop.
  for (const std::string& line : event_lines()) values.push_back(*platform::json::parse(line));
  for (auto _ : state) {
    for (const auto& value : values) {
      auto text = platform::json::dump(value);
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(event_lines_dump_ours)->Unit(benchmark::kMillisecond);

void event_lines_dump_nlohmann(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> values;
  // Unlike the dereferenced result in `event_lines_dump_ours`, nlohmann reports malformed text by
  // throwing.
  for (const std::string& line : event_lines()) values.push_back(nlohmann::ordered_json::parse(line));
  for (auto _ : state) {
    for (const auto& value : values) {
      auto text = value.dump();
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(event_lines_dump_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
