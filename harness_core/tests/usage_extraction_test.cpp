// Reading token usage and cost from a harness's captured standard output.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "domain/usage/usage_extraction.hpp"

namespace {

using tavrin_core::domain::usage::ExtractedUsage;
using tavrin_core::domain::usage::Usage;
using tavrin_core::domain::usage::usage_from_output;

// One row of the table below: a captured output and what reading it must give. The name only
// serves to tell rows apart in a failure message.
struct UsageCase {
    const char* name;
    // Held as a C string, so a capture ends at its first zero byte and a row cannot test one that
    // contains such a byte.
    const char* capture;
    // `nullopt` stands for a capture without usable usage. A reported zero is a result of its own,
    // and the string beside the counts tells a single report, "json", from added steps,
    // "json:summed-steps".
    std::optional<ExtractedUsage> expected;
};

// Fixes the order of precedence: the last usable report wins alone, and `step_finish` lines count
// only when there is no report. Two reports with inputs 1 and 10 give 10, not 11, and the output
// count of the first is dropped. Three steps with inputs 10, 5 and none give 15.
TEST(UsageExtraction, FindsTheLastReportOrSumsTheSteps) {
    // Where a count has two names, the presence of the first decides, even when it is null: a 7
    // under `cached_input_tokens` is then lost. A usage object holding only 12.0 gives no count,
    // so the 5 from the line before stands. Step sums stop at the 64-bit maximum, where adding 2
    // would otherwise wrap round to 1. The expected cost is written as 0.01 + 0.02 + 0.0 to go
    // through the same floating-point rounding as the steps.
    const UsageCase cases[] = {
        {"empty", "", std::nullopt},
        {"white space", " \n ", std::nullopt},
        {"pretty object", "{\n  \"usage\": {\"input_tokens\": 3,\n \"output_tokens\": 4},\n  \"total_cost_usd\": 0.5\n}\n",
         ExtractedUsage{{.input_tokens = 3, .output_tokens = 4, .cost_usd = 0.5}, "json"}},
        {"plain text between lines", "starting\n{\"usage\":{\"output_tokens\":9}}\ndone\n",
         ExtractedUsage{{.output_tokens = 9}, "json"}},
        {"zero is reported", R"({"usage":{"input_tokens":0}})", ExtractedUsage{{.input_tokens = 0}, "json"}},
        {"double count is no count; earlier line used",
         "{\"usage\":{\"input_tokens\":5}}\n{\"usage\":{\"input_tokens\":12.0}}\n",
         ExtractedUsage{{.input_tokens = 5}, "json"}},
        {"null first cache name hides the second", R"({"usage":{"cache_read_input_tokens":null,"cached_input_tokens":7,"output_tokens":1}})",
         ExtractedUsage{{.output_tokens = 1}, "json"}},
        {"cached_input_tokens when alone", R"({"usage":{"cached_input_tokens":7}})",
         ExtractedUsage{{.cache_read_tokens = 7}, "json"}},
        {"cache writes under either name",
         R"({"type":"turn.completed","usage":{"input_tokens":4068,"cached_input_tokens":1600,"cache_write_input_tokens":120,"output_tokens":112,"reasoning_output_tokens":0}})",
         ExtractedUsage{{.input_tokens = 4068, .output_tokens = 112, .cache_read_tokens = 1600,
                         .cache_write_tokens = 120},
                        "json"}},
        {"cache creation name decides over the write name",
         R"({"usage":{"cache_creation_input_tokens":240,"cache_write_input_tokens":120}})",
         ExtractedUsage{{.cache_write_tokens = 240}, "json"}},
        {"null cache creation hides the write name",
         R"({"usage":{"cache_creation_input_tokens":null,"cache_write_input_tokens":120,"output_tokens":1}})",
         ExtractedUsage{{.output_tokens = 1}, "json"}},
        {"a whole-capture array is read by its elements",
         "[{\"type\":\"result\",\"usage\":{\"input_tokens\":4}},{\"type\":\"done\"}]\n",
         ExtractedUsage{{.input_tokens = 4}, "json"}},
        {"an array beside plain text stays one value",
         "starting\n[{\"usage\":{\"input_tokens\":4}}]\n", std::nullopt},
        {"top-level counts ignored", R"({"input_tokens":5,"output_tokens":5})", std::nullopt},
        {"negative cost with string usage", R"({"usage":"x","cost_usd":-0.5})",
         ExtractedUsage{{.cost_usd = -0.5}, "json"}},
        {"string total cost hides cost", R"({"total_cost_usd":"1","cost_usd":2,"usage":{"output_tokens":1}})",
         ExtractedUsage{{.output_tokens = 1}, "json"}},
        {"later report wins, nothing added",
         "{\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}\n{\"usage\":{\"input_tokens\":10}}\n",
         ExtractedUsage{{.input_tokens = 10}, "json"}},
        {"a report hides the steps",
         "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":100}}}\n{\"usage\":{\"input_tokens\":1}}\n",
         ExtractedUsage{{.input_tokens = 1}, "json"}},
        {"steps summed",
         "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":10},\"cost\":0.01}}\n"
         "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":5,\"output\":2,\"cache\":{\"read\":1,\"write\":4}},\"cost\":0.02}}\n"
         "{\"type\":\"step_finish\",\"part\":{\"cost\":0}}\n",
         ExtractedUsage{{.input_tokens = 15, .output_tokens = 2, .cache_read_tokens = 1,
                         .cache_write_tokens = 4, .cost_usd = 0.01 + 0.02 + 0.0},
                        "json:summed-steps"}},
        {"step part not an object", R"({"type":"step_finish","part":"x"})", std::nullopt},
        {"step sums saturate",
         "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"output\":18446744073709551615}}}\n"
         "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"output\":2}}}\n",
         ExtractedUsage{{.output_tokens = std::numeric_limits<std::uint64_t>::max()},
                        "json:summed-steps"}},
    };
    for (const auto& c : cases) {
        // A mismatch does not end the loop, so one run shows the failing rows together, each with
        // its name.
        EXPECT_EQ(usage_from_output(c.capture), c.expected) << c.name;
    }
}

}  // namespace
