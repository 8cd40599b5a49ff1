/*
 * Checks the small text functions behind the console output: the 64-character rule, the hanging
 * indent, the one-line summary, the duration, and the reading of UTC timestamps. Widths are
 * measured in characters, so the expected values mix ASCII with multi-byte text to catch a count
 * made in bytes. The functions treat line breaks differently: the rule turns them into blanks, the
 * indent keeps them, and the summary cuts at the first one that follows text.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "console/text_pieces.hpp"
#include "text/utf8.hpp"
#include "watch/utc_timestamp.hpp"

using namespace quorvel::console;

namespace {

// Joins whole strings because the dash is more than one byte long in UTF-8.
std::string dashes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "─";
    }
    return out;
}

}  // namespace

TEST(ConsoleRule, FillsToSixtyFourCharactersOrEndsInTwoDashes)
{
    // Two dashes, a blank, ten characters of text and a blank make 14, and the rest is filled.
    EXPECT_EQ(rule("0123456789"), "── 0123456789 " + dashes(64 - 14));
    EXPECT_EQ(platform::text::count_scalars(rule("0123456789")), 64u);

    const std::string long_text(70, 'x');
    EXPECT_EQ(rule(long_text), "── " + long_text + " " + dashes(2));
    // 58 characters leave exactly the two dashes; one more and the rule
    // grows past 64.
    EXPECT_EQ(rule(std::string(58, 'y')), "── " + std::string(58, 'y') + " " + dashes(2));
    EXPECT_EQ(platform::text::count_scalars(rule(std::string(59, 'y'))), 65u);
}

TEST(ConsoleRule, SanitizesAndKeepsTheRuleOnOneLine)
{
    // The line break, the escape character and the carriage return each become one blank. The text
    // is not trimmed, so the last of them stands next to the separating blank, giving 13
    // characters before the dashes.
    EXPECT_EQ(rule("a\nb\x1b[2Jc\r"), "── a b [2Jc  " + dashes(64 - 13));
}

TEST(ConsolePrefixed, IndentsFurtherLinesByThePrefixWidth)
{
    struct Row {
        const char* name;
        std::string prefix;
        std::string text;
        std::string expected;
    };
    // The arrow takes three bytes but one column, so the indent is 19 and not 21. Here a carriage
    // return before a line break disappears; callers that sanitize first see a blank in its place.
    // Empty lines get no indent, which avoids trailing blanks.
    const Row rows[] = {
        {"one line", "Assessment: ", "fine", "Assessment: fine"},
        {"blank prefix kept off an empty text", "feedback → worker: ", "", "feedback → worker:"},
        {"width counted in characters", "feedback → worker: ", "a\nb",
         "feedback → worker: a\n" + std::string(19, ' ') + "b"},
        {"empty line stays empty, carriage return dropped", "P: ", "a\r\n\r\nb\n", "P: a\n\n   b"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(prefixed(row.prefix, row.text), row.expected) << row.name;
    }
}

TEST(ConsoleLineSummary, FirstNonBlankLineWithACountOfTheRest)
{
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // One character over the limit of 120. The cut keeps 119 and adds the ellipsis, so the result
    // is again 120 long.
    const std::string long_line(121, 'a');
    // The count in brackets covers non-blank lines after the first one shown: of the five further
    // lines "2", " ", "3", "" and "4", three count.
    const Row rows[] = {
        {"three blank lines", "  \n\t\n \n", ""},
        {"121 characters", long_line, std::string(119, 'a') + "…"},
        {"120 characters kept whole", std::string(120, 'b'), std::string(120, 'b')},
        {"two lines", "first\nsecond", "first (+1 line)"},
        {"five further lines, two blank", "\n  first  \n2\n \n3\n\n4", "first (+3 lines)"},
        {"carriage return inside a line", "a\rb", "a b"},
        {"control characters", "\x1b]0;title\x07", "]0;title"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(line_summary(row.text), row.expected) << row.name;
    }
}

TEST(ConsoleDuration, FourRanges)
{
    struct Row {
        std::uint64_t millis;
        const char* expected;
    };
    // Values are cut, not rounded: 59999 is still 59s. From one hour on the seconds are dropped,
    // and hours do not roll over into days, so 90061000, which is 25 hours, 1 minute and 1 second,
    // gives 25h01m.
    const Row rows[] = {
        {0, "0ms"},          {999, "999ms"},       {1000, "1s"},
        {59999, "59s"},      {61000, "1m01s"},     {3599999, "59m59s"},
        {3600000, "1h00m"},  {90061000, "25h01m"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(duration(row.millis), row.expected) << row.millis;
    }
}

TEST(UtcTimestamp, ReadsTheRunsInstantsAndRefusesOthers)
{
    using quorvel::watch::parse_utc_timestamp;
    struct Row {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // The fraction is read as part of a second, so ".5" is 500 milliseconds, and it may be left
    // out. A sign is accepted before the year but not in the month. The closing Z, the T and the
    // seconds are required.
    const Row rows[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"1970-01-01T00:00:01.500Z", 1500},
        {"2026-03-01T12:30:05.250Z", 1772368205250},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"1969-12-31T23:59:59.000Z", -1000},
        {"+1970-01-02T00:00:00.000Z", 86400000},
        {"1970-01-01T00:00:00.5Z", 500},
        {"1970-01-01T00:00:00.000", std::nullopt},
        {"1970-01-01 00:00:00.000Z", std::nullopt},
        {"1970-01T00:00:00.000Z", std::nullopt},
        {"1970-01-01T00:00Z", std::nullopt},
        {"1970-0a-01T00:00:00.000Z", std::nullopt},
        {"1970-+-1-01T00:00:00.000Z", std::nullopt},
        {"1970-01-01T00:00:00.abcZ", std::nullopt},
        // Far beyond what 64-bit milliseconds can count: absent, not wrapped.
        {"9223372036854775807-01-01T00:00:00.000Z", std::nullopt},
        {"300000000-01-01T00:00:00.000Z", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_utc_timestamp(row.text), row.expected) << row.text;
    }
}
