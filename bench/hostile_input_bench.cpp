// Reading configuration text built to make a reader crash or stall: about a
// megabyte of each kind, which should be read (and refused where it is
// malformed) in time proportional to its length.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "domain/config/file_config.hpp"
#include "skill/frontmatter.hpp"

namespace {

constexpr std::size_t megabyte = 1 << 20;

// Valid settings lines, about `size` bytes of them.
std::string settings_lines(std::size_t size)
{
    std::string text = "[harness.codex]\nsettings = { ";
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += (i == 0 ? "k" : ", k") + std::to_string(i) + " = 'value'";
    }
    return text + " }\n";
}

void read_toml(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        auto read = tavrin_core::domain::config::FileConfig::from_toml_str(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Integers too wide for 64 bits, each of which the reader takes back from
// the parser, then bytes that are not UTF-8.
void toml_wide_numbers_then_bad_bytes(benchmark::State& state)
{
    std::string text = "[harness.codex]\n";
    for (std::size_t i = 0; text.size() < megabyte; ++i) {
        text += "settings.k" + std::to_string(i) + " = 9223372036854775808000000\n";
    }
    read_toml(state, text + std::string(18, '\xA2'));
}
BENCHMARK(toml_wide_numbers_then_bad_bytes)->Unit(benchmark::kMillisecond);

// A megabyte of valid text, then one of the faults the parser used to assert
// on or run into undefined behaviour with.
const std::vector<std::string> faults = {
    "[{",
    "model = 0000-05-07T:",
    "model = ['',}",
    "model = 0\"\xC5\xAF",
    "model = [1\"\xC3\xA9\"]",
};

void toml_fault_after_valid_text(benchmark::State& state)
{
    read_toml(state, settings_lines(megabyte) + faults.at(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(toml_fault_after_valid_text)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A multi-line string of line-ending backslashes, each followed by a
// character the parser cannot be shown there: every one is stood in for.
void toml_characters_after_line_ending_backslashes(benchmark::State& state)
{
    std::string text = "system = \"\"\"";
    while (text.size() < megabyte) {
        text += "\\\n  \xE3\x81\x82\xC3\xA9";
    }
    read_toml(state, text + "\"\"\"\n");
}
BENCHMARK(toml_characters_after_line_ending_backslashes)->Unit(benchmark::kMillisecond);

// As above, with a string that also holds every character the reader could
// stand in with, so that no stand-in is free.
void toml_every_stand_in_taken(benchmark::State& state)
{
    std::string taken;
    for (char32_t c = 0x7C0; c <= 0x7FF; ++c) {
        taken += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    std::string text = "system = \"\"\"\\\n\xC3\xA9" + taken + "\"\"\"\n" + settings_lines(megabyte);
    read_toml(state, text);
}
BENCHMARK(toml_every_stand_in_taken)->Unit(benchmark::kMillisecond);

// `[` nested as deeply as a megabyte allows, and closed again.
std::string deep_flow(std::string_view key)
{
    const std::size_t depth = megabyte / 2;
    return std::string(key) + ": " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}

void yaml_deep_nesting(benchmark::State& state)
{
    const std::string text = deep_flow("task");
    for (auto _ : state) {
        auto read = quorvel::config::Config::from_yaml_str(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(yaml_deep_nesting)->Unit(benchmark::kMillisecond);

void skill_front_matter_deep_nesting(benchmark::State& state)
{
    const std::string text = deep_flow("name");
    for (auto _ : state) {
        auto read = quorvel::skill::parse_frontmatter(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(skill_front_matter_deep_nesting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
