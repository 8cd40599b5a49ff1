/*
 * Checks the helpers that interpret the linter's text and labels: version numbers, failure detail,
 * the run id on standard error, and label values and lists. Each is called directly on strings,
 * with no process started.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glisk/lint_output.hpp"

namespace {

using namespace quorvel;
using glisk::Version;

TEST(GliskVersion, ReadsTheReleaseNumber)
{
    struct Case {
        std::string text;
        std::optional<Version> version;
    };
    // Surrounding white space, leading lowercase `v`s and whatever follows the third number are
    // ignored. The first two parts must be digits alone, so "0.4x.3" fails while "1.2.3-rc1" is
    // read. 18446744073709551615 is the largest 64-bit value; one more is refused, not wrapped.
    const std::vector<Case> cases{
        {"0.4.3", Version{0, 4, 3}},
        {" 0.10.0\n", Version{0, 10, 0}},
        {"0.4.3.9", Version{0, 4, 3}},
        {"vv0.5.0-beta", Version{0, 5, 0}},
        {"1.2.3-rc1", Version{1, 2, 3}},
        {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
        {"0.4", std::nullopt},
        {"0.4x.3", std::nullopt},
        {"V0.4.3", std::nullopt},
        {"0..3", std::nullopt},
        {"0.4.x3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glisk::parse_version(c.text), c.version) << c.text;
    }
    EXPECT_LT(Version({0, 4, 2}), glisk::minimum_version);
    EXPECT_GT(Version({0, 10, 0}), glisk::minimum_version);
}

TEST(GliskOutput, FailureDetail)
{
    EXPECT_EQ(glisk::failure_detail("", " \n"), "(no output)");
    EXPECT_EQ(glisk::failure_detail(" boom\n", "partial\n"), "boom\npartial");
    EXPECT_EQ(glisk::failure_detail("", "only out"), "only out");

    std::string long_text;
    // One character over the limit of 4096, at two bytes each, so a cut counted in bytes would
    // show.
    for (int i = 0; i < 4097; ++i) {
        long_text += "\u00e9";
    }
    const std::string detail = glisk::failure_detail(long_text, "");
    EXPECT_TRUE(detail.ends_with("\u00e9 [\u2026]"));
    EXPECT_EQ(detail.size(), 4096 * 2 + std::string(" [\u2026]").size());
    // Dropping two bytes removes one character and leaves exactly 4096.
    EXPECT_EQ(glisk::failure_detail(long_text.substr(2), ""), long_text.substr(2)) << "4096 characters stay whole";
}

TEST(GliskOutput, RunIdFromStandardError)
{
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    // An unclosed line is passed over for a later complete one, a carriage return at the end is
    // tolerated, and an indented line does not count.
    const std::vector<Case> cases{
        {"linting\nSee full results with `glisk history 01J9X`\n", "01J9X"},
        {"See full results with `glisk history 01J9X`\r\n", "01J9X"},
        {"See full results with `glisk history 01J9X\nSee full results with `glisk history B`", "B"},
        {"See full results with `glisk history ``", std::nullopt},
        {"  See full results with `glisk history 01J9X`", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glisk::run_id(c.text), c.id) << c.text;
    }
}

TEST(GliskOutput, LabelValues)
{
    struct Case {
        std::string value;
        std::optional<std::string_view> fault;
    };
    std::string wide;
    // 256 characters in 512 bytes, which must pass because the limit counts characters.
    for (int i = 0; i < 256; ++i) {
        wide += "\u00e9";
    }
    // U+0085 is a control character outside ASCII; U+00A0 comes right after that range and is
    // allowed.
    const std::vector<Case> cases{
        {"run1", std::nullopt},
        {"", "is empty"},
        {std::string(256, 'a'), std::nullopt},
        {wide, std::nullopt},
        {std::string(257, 'a'), "is longer than 256 characters"},
        {"a\tb", "contains a control character"},
        {"a\u0085b", "contains a control character"},
        {"a\u00a0b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glisk::label_value_fault(c.value), c.fault) << c.value;
    }
}

TEST(GliskOutput, RecordedLabels)
{
    const std::vector<std::pair<std::string, std::string>> labels{{"judge", "lint"}, {"turn", "2"}};
    // Splitting at the first `=` gives `k` the value `v=w`. `area`, `--strict` and the final
    // `--label` with nothing after it add no entry.
    const std::vector<std::string> args{"--label", "team=core", "--label=area", "--strict", "--label=judge=other",
                                        "--label=k=v=w", "--label"};
    EXPECT_EQ(glisk::recorded_labels(labels, args),
              (std::map<std::string, std::string>{{"judge", "other"}, {"k", "v=w"}, {"team", "core"}, {"turn", "2"}}));
}

}  // namespace
