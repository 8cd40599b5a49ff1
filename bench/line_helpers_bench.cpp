// The helpers that run once per harness output line or per event: decoding,
// trimming, time stamps and ids.
#include <string>

#include <benchmark/benchmark.h>

#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"
#include "uuid/uuid.hpp"

namespace {

const std::string valid_line =
    "  {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\xC3\xA9 "
    "\xE2\x9C\x93 done\"}]}}\xE3\x80\x80\n";

const std::string broken_line = valid_line + "\xE2\x82 tail \xF0\x9F";

void lossy_valid(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(platform::text::decode_utf8_lossy(valid_line));
}
BENCHMARK(lossy_valid);

void lossy_broken(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(platform::text::decode_utf8_lossy(broken_line));
}
BENCHMARK(lossy_broken);

void trim(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(platform::text::trim_white_space(valid_line));
}
BENCHMARK(trim);

void millis_stamp(benchmark::State& state)
{
    platform::time::EpochMillis millis = 1'765'000'000'123;
    for (auto _ : state) benchmark::DoNotOptimize(platform::time::format_rfc3339_millis(millis++));
}
BENCHMARK(millis_stamp);

void parse_instant(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::time::parse_rfc3339_instant("2026-07-29T12:00:00.987+00:00"));
    }
}
BENCHMARK(parse_instant);

void mint_v7(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(platform::uuid::Uuid::new_v7().to_string());
}
BENCHMARK(mint_v7);

}  // namespace

BENCHMARK_MAIN();
