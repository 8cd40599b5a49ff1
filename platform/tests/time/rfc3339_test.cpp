/*
 * Checks the conversions between epoch counts and RFC 3339 text in both directions. The formatting
 * tests cover years outside 0000 to 9999 and counts too large for 64-bit seconds, which are held
 * at the limit instead of wrapping. The parsing tests separate two levels of strictness:
 * parse_rfc3339_instant accepts several spellings of UTC and returns one normal form, while
 * validate_rfc3339_millis accepts a single shape and returns it as it stands. Refusals carry an
 * error whose message is checked as well.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "time/civil.hpp"
#include "time/rfc3339.hpp"

namespace {

using namespace platform::time;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

TEST(Rfc3339Format, WholeSecondsAndStamps)
{
    struct Row {
        const char* name;
        std::int64_t seconds;
        std::string_view rfc3339;
        std::string_view stamp;
    };
    // Years are filled with zeros to four characters, and a minus sign counts as one of them: year
    // -1 gives -001. Longer years are written in full. Seconds before the epoch must round down to
    // the day, so -1 is 23:59:59 on the day before and not a negative time on 1970-01-01.
    const Row rows[] = {
        {"epoch", 0, "1970-01-01T00:00:00Z", "19700101T000000Z"},
        {"one second before", -1, "1969-12-31T23:59:59Z", "19691231T235959Z"},
        {"leap day 2000", 951827696, "2000-02-29T12:34:56Z", "20000229T123456Z"},
        {"year before 1000", -30610224001, "0999-12-31T23:59:59Z", "09991231T235959Z"},
        {"year 0 is a leap year", -62162121600, "0000-02-29T00:00:00Z", "00000229T000000Z"},
        {"year -1 keeps four characters", -62193657600, "-001-03-01T00:00:00Z", "-0010301T000000Z"},
        {"five-digit year", 327403382400, "12345-01-01T00:00:00Z", "123450101T000000Z"},
        {"largest", i64_max, "292277026596-12-04T15:30:07Z", "2922770265961204T153007Z"},
        {"smallest", i64_min, "-292277022657-01-27T08:29:52Z", "-2922770226570127T082952Z"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rfc3339_seconds(row.seconds), row.rfc3339) << row.name;
        EXPECT_EQ(compact_utc_stamp(row.seconds), row.stamp) << row.name;
    }
}

TEST(Rfc3339Format, Days)
{
    struct Row {
        const char* name;
        std::int64_t days;
        std::string_view expected;
    };
    // Day 47541 is the 59 days of January and February 2100 after day 47482, the first of that
    // year; with a leap day it would be February 29. The two limits would overflow when turned
    // into seconds, so the result is the day of the largest or smallest second.
    const Row rows[] = {
        {"epoch", 0, "1970-01-01"},
        {"day before", -1, "1969-12-31"},
        {"2100 is no leap year", 47541, "2100-03-01"},
        {"overflow holds at the largest second", i64_max, "292277026596-12-04"},
        {"overflow holds at the smallest second", i64_min, "-292277022657-01-27"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(format_utc_day(row.days), row.expected) << row.name;
    }
}

TEST(Rfc3339Format, Milliseconds)
{
    struct Row {
        const char* name;
        EpochMillis millis;
        std::string_view expected;
    };
    // The count splits into whole seconds and a three-digit rest: 1005 is second 1 and .005. In
    // the last row the seconds are held at the 64-bit maximum, while the fraction still comes from
    // the full number, which ends in 455.
    const Row rows[] = {
        {"epoch", 0, "1970-01-01T00:00:00.000Z"},
        {"fraction zero-filled", 1999, "1970-01-01T00:00:01.999Z"},
        {"small fraction", 1005, "1970-01-01T00:00:01.005Z"},
        {"leap day 2000", 951782400000, "2000-02-29T00:00:00.000Z"},
        {"2100-03-01", 4107542400000, "2100-03-01T00:00:00.000Z"},
        {"beyond 64 bits holds the seconds", ~EpochMillis{0}, "292277026596-12-04T15:30:07.455Z"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(format_rfc3339_millis(row.millis), row.expected) << row.name;
    }
}

TEST(CivilCalendar, DaysOutsideTheMonthRollOver)
{
    // February 2026 has 28 days, so day 30 lands two days past its end, on March 2. The function
    // does not refuse such a day, so a caller that must reject it has to check the month's length
    // itself.
    EXPECT_EQ(days_from_civil(2026, 2, 30), days_from_civil(2026, 3, 2));
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(civil_from_epoch_seconds(-1), (CivilDateTime{1969, 12, 31, 23, 59, 59}));
}

TEST(Rfc3339Parse, AcceptsUtcInstants)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    // The fraction is cut off and not rounded, so .987 leaves the second at 00. Second 60 is
    // written as 59, which keeps the result an ordinary time of the same day. A zero offset may
    // have either sign and leave out its colon or its minutes; the result ends in Z in each case.
    const Row rows[] = {
        {"plain", "2026-07-29T12:00:00Z", "2026-07-29T12:00:00Z"},
        {"fraction dropped, lower t, zero offset", "2026-07-29t12:00:00.987+00:00",
         "2026-07-29T12:00:00Z"},
        {"space and lower z", "2026-07-29 12:00:00z", "2026-07-29T12:00:00Z"},
        {"leap second on a leap day", "2024-02-29T23:59:60.5Z", "2024-02-29T23:59:59Z"},
        {"long fraction", "2026-07-29T12:00:00.123456789Z", "2026-07-29T12:00:00Z"},
        {"-00", "2026-07-29T12:00:00-00", "2026-07-29T12:00:00Z"},
        {"+0000", "2026-07-29T12:00:00+0000", "2026-07-29T12:00:00Z"},
        {"-00:00", "2026-07-29T12:00:00-00:00", "2026-07-29T12:00:00Z"},
        {"year 0000", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"year 9999", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"2000 is a leap year", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_rfc3339_instant(row.text);
        // Stops the test on a refusal, since the next line reads the value.
        ASSERT_TRUE(parsed.has_value()) << row.name;
        EXPECT_EQ(*parsed, row.expected) << row.name;
    }
}

TEST(Rfc3339Parse, RefusesEverythingElse)
{
    struct Row {
        const char* name;
        std::string_view text;
    };
    // Fields must have their full width and stay in range: 60 is the highest second, 59 the
    // highest minute and 23 the highest hour. 1900 has no February 29 because a century is a leap
    // year only when 400 divides it.
    const Row rows[] = {
        {"no such day", "2023-02-29T00:00:00Z"},
        {"1900 is no leap year", "1900-02-29T00:00:00Z"},
        {"April 31", "2026-04-31T00:00:00Z"},
        {"non-zero offset", "2026-07-29T12:00:00+01:00"},
        {"no zone", "2026-07-29T12:00:00"},
        {"point without digits", "2026-07-29T12:00:00.Z"},
        {"text after the zone", "2026-07-29T12:00:00Zx"},
        {"zone with a blank", "2026-07-29T12:00:00 Z"},
        {"offset without sign", "2026-07-29T12:00:00 00:00"},
        {"month 13", "2026-13-01T00:00:00Z"},
        {"month 0", "2026-00-01T00:00:00Z"},
        {"day 0", "2026-01-00T00:00:00Z"},
        {"hour 24", "2026-01-01T24:00:00Z"},
        {"minute 60", "2026-01-01T00:60:00Z"},
        {"second 61", "2026-01-01T00:00:61Z"},
        {"wrong separator", "2026-07-29X12:00:00Z"},
        {"slashes", "2026/07/29T12:00:00Z"},
        {"signed year", "+026-07-29T12:00:00Z"},
        {"one-digit field", "2026-7-29T12:00:00Z"},
        {"too short", "2026-07-29T12:00Z"},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(parse_rfc3339_instant(row.text).has_value()) << row.name;
        // Both entry points have to refuse the same texts.
        EXPECT_FALSE(normalize_rfc3339(row.text).has_value()) << row.name;
    }
}

TEST(Rfc3339Parse, RefusalMessageBlanksControlCharacters)
{
    // The blanking goes by character, not by byte: the DEL and the two-byte U+0085 (C2 85) become
    // one space each, hence the two spaces before the Z. The line feed and the tab also turn into
    // spaces, while the accented letter stays.
    const auto refused = parse_rfc3339_instant("2026-07-29\n12:00:00\x7F\xC2\x85Z\tok\xC3\xA9");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "2026-07-29 12:00:00  Z ok\xC3\xA9");
    EXPECT_EQ(parse_rfc3339_instant("nope").error().message(),
              "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `nope`");
}

TEST(Rfc3339Millis, ExactShapeOnly)
{
    struct Row {
        const char* name;
        std::string_view text;
        bool accepted;
    };
    // Unlike the parser above, this check allows no other spelling, not even a lower-case z or an
    // offset of zero. It still looks at the calendar, so February 29 in 2026 is refused.
    const Row rows[] = {
        {"exact form", "2026-01-01T00:00:00.000Z", true},
        {"leap second passes", "2016-12-31T23:59:60.999Z", true},
        {"lower-case z", "2026-01-01T00:00:00.000z", false},
        {"lower-case t", "2026-01-01t00:00:00.000Z", false},
        {"space separator", "2026-01-01 00:00:00.000Z", false},
        {"two fraction digits", "2026-01-01T00:00:00.00Z", false},
        {"four fraction digits", "2026-01-01T00:00:00.0000Z", false},
        {"zero offset", "2026-01-01T00:00:00.000+00:00", false},
        {"month 13", "2026-13-01T00:00:00.000Z", false},
        {"no such day", "2026-02-29T00:00:00.000Z", false},
        {"letter in place of a digit", "2026-01-01T00:00:0a.000Z", false},
    };
    for (const auto& row : rows) {
        const auto result = validate_rfc3339_millis(row.text);
        EXPECT_EQ(result.has_value(), row.accepted) << row.name;
        if (result) {
            // The accepted text comes back unchanged: second 60 stays 60 here, where the parser
            // would write 59.
            EXPECT_EQ(*result, row.text) << row.name;
        }
    }
    EXPECT_EQ(validate_rfc3339_millis("x").error().message(),
              "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z");
}

}  // namespace
