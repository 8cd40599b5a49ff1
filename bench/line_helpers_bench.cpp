// The helpers that run once per harness output line or per event: decoding,
// trimming, time stamps and ids, and the mask and the quoting every line
// quorvel writes goes through. A megabyte line (plain words, or nothing but
// bearer tokens) shows that their time grows with the line alone, with no
// secret known and with a few.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "io/run/failure_summary.hpp"
#include "text/secret_mask.hpp"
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

constexpr std::size_t megabyte = 1 << 20;

const std::string console_line =
    "  codex  turn 3  ran `cargo test --workspace` in /home/alice/project: 212 passed, 0 failed (41.2 s)";

constexpr std::string_view plain_words =
    "the harness read the files, ran the tests and wrote its answer to the report. ";
constexpr std::string_view bearer_tokens =
    "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N ";

// `piece` repeated to the benchmark's argument in megabytes, on one line.
std::string line_of(std::string_view piece, const benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0)) * megabyte;
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) {
        text += piece;
    }
    return text;
}

// Keys in the environment, as a user's shell exports them, for the
// benchmarks that run with secrets known; removed again at their end.
class KnownKeys {
public:
    KnownKeys()
    {
        ::setenv("QUORVEL_BENCH_OPENAI_API_KEY", "sk-proj-Xq7Lw2Zt9Rm4Kp8Vn3Bd6Hs1Jf5Gc0Ay", 1);
        ::setenv("QUORVEL_BENCH_GH_PAT", "ghp_Zt9Rm4Kp8Vn3Bd6Hs1Jf5Gc0AyXq7Lw2", 1);
        ::setenv("QUORVEL_BENCH_PROXY", "http://bob:pr0xyPa55word@proxy:3128", 1);
    }
    KnownKeys(const KnownKeys&) = delete;
    KnownKeys& operator=(const KnownKeys&) = delete;
    ~KnownKeys()
    {
        ::unsetenv("QUORVEL_BENCH_OPENAI_API_KEY");
        ::unsetenv("QUORVEL_BENCH_GH_PAT");
        ::unsetenv("QUORVEL_BENCH_PROXY");
    }
};

template <typename Quote>
void quote_each(benchmark::State& state, const std::string& text, Quote quote)
{
    for (auto _ : state) benchmark::DoNotOptimize(quote(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const auto copy = [](const std::string& text) { return std::string(text); };
const auto mask = [](const std::string& text) { return platform::text::mask_secrets(text); };
const auto clean = [](const std::string& text) { return tavrin_core::io::run::clean_quote(text); };

void mask_console_line(benchmark::State& state)
{
    quote_each(state, console_line, mask);
}
BENCHMARK(mask_console_line);

void mask_console_line_keys_known(benchmark::State& state)
{
    const KnownKeys keys;
    quote_each(state, console_line, mask);
}
BENCHMARK(mask_console_line_keys_known);

// What a line that long costs to copy at all, to compare the others with.
void copy_plain(benchmark::State& state)
{
    quote_each(state, line_of(plain_words, state), copy);
}

void mask_plain(benchmark::State& state)
{
    quote_each(state, line_of(plain_words, state), mask);
}

void mask_bearer(benchmark::State& state)
{
    quote_each(state, line_of(bearer_tokens, state), mask);
}

void mask_plain_keys_known(benchmark::State& state)
{
    const KnownKeys keys;
    quote_each(state, line_of(plain_words, state), mask);
}

void mask_bearer_keys_known(benchmark::State& state)
{
    const KnownKeys keys;
    quote_each(state, line_of(bearer_tokens, state), mask);
}

void quote_plain(benchmark::State& state)
{
    quote_each(state, line_of(plain_words, state), clean);
}

void quote_bearer(benchmark::State& state)
{
    quote_each(state, line_of(bearer_tokens, state), clean);
}

// One and four megabytes: the time of a linear pass grows fourfold.
BENCHMARK(copy_plain)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(mask_plain)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(mask_bearer)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(mask_plain_keys_known)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(mask_bearer_keys_known)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(quote_plain)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(quote_bearer)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
