// Reading a harness-runner configuration file whose `settings` hold one long
// inline array on a single line, of ASCII and of accented strings. The time
// should grow with the file's length, not with its square; reports bytes per
// second.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/config/file_config.hpp"

namespace {

std::string one_line_array(std::int64_t elements, const std::string& element)
{
    std::string text = "[harness.claude-code]\nsettings = { values = [";
    for (std::int64_t i = 0; i < elements; ++i) {
        text += (i == 0 ? "" : ", ") + element;
    }
    text += "] }\n";
    return text;
}

void read_config(benchmark::State& state, const std::string& element)
{
    const std::string text = one_line_array(state.range(0), element);
    for (auto _ : state) {
        auto read = tavrin_core::domain::config::FileConfig::from_toml_str(text);
        if (!read) {
            state.SkipWithError(read.error().render().c_str());
            break;
        }
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ascii_line(benchmark::State& state)
{
    read_config(state, "12345");
}
BENCHMARK(ascii_line)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void accented_line(benchmark::State& state)
{
    read_config(state, "'d\xC3\xA9j\xC3\xA0'");
}
BENCHMARK(accented_line)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
