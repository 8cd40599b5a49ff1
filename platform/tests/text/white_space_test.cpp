/*
 * Checks trimming, blank detection and splitting against Unicode's White_Space set rather than
 * ASCII blanks alone. The named constants hold multi-byte characters inside and outside that set,
 * and cat joins them into test texts. Broken UTF-8 must pass through trimming unchanged.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text/white_space.hpp"

namespace {

constexpr std::string_view nbsp = "\xC2\xA0";            // U+00A0
constexpr std::string_view ideographic = "\xE3\x80\x80"; // U+3000
constexpr std::string_view nel = "\xC2\x85";             // U+0085
constexpr std::string_view zwsp = "\xE2\x80\x8B";        // U+200B, not White_Space
constexpr std::string_view bom = "\xEF\xBB\xBF";         // U+FEFF, not White_Space

// Joins the parts in order; string views have no plus operator of their own.
std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

TEST(WhiteSpaceTrim, UnicodeSetAtBothEndsOnly)
{
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // C2 A0 is a no-break space only as a pair. In "\xC2 x \xA0" the halves stand apart, so
    // neither is trimmed and they shield the blanks inside. In the last row the end trim must take
    // C2 A0 as one character and stop at the stray 80.
    const Row rows[] = {
        {"ascii blanks", " \t\r\n\v\fx y\n", "x y"},
        {"no-break and ideographic spaces at both ends, kept inside",
         cat({nbsp, ideographic, "a", nbsp, "b", ideographic, "c", ideographic, nbsp}),
         cat({"a", nbsp, "b", ideographic, "c"})},
        {"next line, line and paragraph separators",
         cat({nel, "\xE2\x80\xA8", "x", "\xE2\x80\xA9"}), "x"},
        {"zero width space and BOM are not white space", cat({zwsp, "x", bom}), cat({zwsp, "x", bom})},
        {"information separators are not white space", "\x1Fx\x1C", "\x1Fx\x1C"},
        {"only white space", cat({" ", nbsp, ideographic}), ""},
        {"empty", "", ""},
        {"broken bytes stay", "\xC2 x \xA0", "\xC2 x \xA0"},
        {"a stray continuation before a space stays", "x\x80\xC2\xA0", "x\x80"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::text::trim_white_space(row.text), row.expected) << row.name;
    }
}

TEST(WhiteSpaceTrim, OneSide)
{
    const std::string text = cat({ideographic, "x", nbsp});
    EXPECT_EQ(platform::text::trim_start_white_space(text), cat({"x", nbsp}));
    EXPECT_EQ(platform::text::trim_end_white_space(text), cat({ideographic, "x"}));
}

TEST(WhiteSpaceBlank, EmptyOrOnlySpaces)
{
    EXPECT_TRUE(platform::text::is_blank(""));
    EXPECT_TRUE(platform::text::is_blank(cat({" \n", ideographic})));
    EXPECT_FALSE(platform::text::is_blank(cat({" ", zwsp})));
}

TEST(WhiteSpaceSplit, WordsBetweenAnyWhiteSpace)
{
    // The result holds views, so the text is kept in a named string while they are compared. The
    // tab and no-break space after beta form one gap, and the blanks at both ends add no empty
    // words.
    const std::string text = cat({"  alpha", ideographic, "beta\t", nbsp, "gamma", nbsp});
    const std::vector<std::string_view> expected = {"alpha", "beta", "gamma"};
    EXPECT_EQ(platform::text::split_white_space(text), expected);
    EXPECT_TRUE(platform::text::split_white_space(cat({" ", nbsp})).empty());
}

}  // namespace
