// Validating an answer of 1 MB built to be hard on `pattern`, `format` and
// `patternProperties`: a regular-expression engine that recurses per
// character overflows the stack on these, and one that backtracks takes
// exponential time on the nested star. Each case should take milliseconds;
// reports bytes per second of answer text.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/structured/structured_output.hpp"

namespace {

namespace structured = tavrin_core::domain::structured;

constexpr std::size_t megabyte = 1 << 20;

void validate(benchmark::State& state, const char* schema_text, const std::string& answer, bool conforms) {
    auto schema = structured::compile_schema(schema_text);
    if (!schema) {
        state.SkipWithError(schema.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto outcome = structured::extract(*schema, false, answer, "");
        if (outcome.valid() != conforms) {
            state.SkipWithError("unexpected outcome");
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

void pattern_one_plus(benchmark::State& state) {
    validate(state, R"({"pattern":"^x+$"})", quoted(std::string(megabyte, 'x')), true);
}
BENCHMARK(pattern_one_plus)->Unit(benchmark::kMillisecond);

void pattern_one_plus_mismatch_at_end(benchmark::State& state) {
    validate(state, R"({"pattern":"^x+$"})", quoted(std::string(megabyte - 1, 'x') + "y"), false);
}
BENCHMARK(pattern_one_plus_mismatch_at_end)->Unit(benchmark::kMillisecond);

void pattern_nested_star(benchmark::State& state) {
    validate(state, R"({"pattern":"(a*)*b"})", quoted(std::string(megabyte, 'a')), false);
}
BENCHMARK(pattern_nested_star)->Unit(benchmark::kMillisecond);

void format_date_of_digits(benchmark::State& state) {
    validate(state, R"({"format":"date"})", quoted(std::string(megabyte, '7')), false);
}
BENCHMARK(format_date_of_digits)->Unit(benchmark::kMillisecond);

void format_date_time_long_year(benchmark::State& state) {
    validate(state, R"({"format":"date-time"})", quoted(std::string(megabyte, '7') + "-02-29T12:00:00Z"), true);
}
BENCHMARK(format_date_time_long_year)->Unit(benchmark::kMillisecond);

void pattern_property_name(benchmark::State& state) {
    validate(state, R"({"patternProperties":{"^x+$":{"type":"integer"}},"additionalProperties":false})",
             "{" + quoted(std::string(megabyte, 'x')) + ":1}", true);
}
BENCHMARK(pattern_property_name)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
