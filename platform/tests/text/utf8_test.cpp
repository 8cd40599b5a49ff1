/*
 * Checks the UTF-8 helpers on well-formed and broken bytes, written as hex escapes so that the
 * exact input is visible. Decoding, validation, counting and cutting have to agree on one unit: a
 * well-formed scalar, or a broken piece that turns into a single U+FFFD. The decoding table is run
 * through both lossy decoders and the validator, first alone and then inside longer ASCII text.
 * The later tests count and cut by that unit, not by bytes.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace {

using namespace std::string_view_literals;

// U+FFFD in UTF-8, the replacement a broken piece becomes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string r(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += fffd;
    return out;
}

TEST(LossyUtf8, OneReplacementPerMaximalSubpart)
{
    struct Row {
        const char* name;
        std::string_view bytes;
        std::string expected;
    };
    // A broken piece is the longest start of a sequence that could still have become valid. In the
    // standard example F1 80 80, E1 80 and C2 are three such pieces, so three replacements stand
    // before the b. E0 allows only A0 to BF as its second byte, so E0 80 AF has no valid start
    // longer than one byte and gives three. The NUL row needs the sv suffix and the explicit
    // length 3, as a plain literal would end at the NUL.
    const Row rows[] = {
        {"valid text is unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"embedded NUL is valid", "a\0b"sv, std::string("a\0b", 3)},
        {"standard example (truncated 4-, 3-, 2-byte forms, stray continuations)",
         "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
        {"lone continuation", "\x80", r(1)},
        {"C0 and C1 leads are never valid", "\xC0\xAF\xC1\xBF", r(4)},
        {"F5..FF are never valid", "\xF5\x80\xFF", r(3)},
        {"overlong three-byte: E0 then 80 is no prefix", "\xE0\x80\xAF", r(3)},
        {"surrogate: ED then A0 is no prefix", "\xED\xA0\x80x", r(3) + "x"},
        {"above U+10FFFF: F4 then 90 is no prefix", "\xF4\x90\x80\x80", r(4)},
        {"overlong four-byte: F0 then 8F is no prefix", "\xF0\x8F\xBF\xBF", r(4)},
        {"truncated three-byte at end", "x\xE2\x82", "x" + r(1)},
        {"truncated four-byte at end", "\xF0\x9F\x98", r(1)},
        {"truncated sequence then ASCII", "\xE2\x82z", r(1) + "z"},
        {"truncated sequence then a new lead", "\xE2\x82\xE2\x82\xAC", r(1) + "\xE2\x82\xAC"},
        {"largest scalar is valid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"last before surrogates is valid", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::text::decode_utf8_lossy(row.bytes), row.expected) << row.name;
        EXPECT_EQ(platform::text::into_utf8_lossy(std::string(row.bytes)), row.expected) << row.name;
        // Decoding changes nothing exactly when the input is well-formed, so comparing the two
        // columns gives the expected validity.
        EXPECT_EQ(platform::text::is_valid_utf8(row.bytes), row.bytes == row.expected) << row.name;
        // ASCII is skipped several bytes at a time: the same bytes at every
        // place in a longer text, across the boundaries of those steps.
        for (std::size_t before = 0; before <= 17; ++before) {
            const std::string head(before, 'x');
            // Head and tail add up to 19 bytes, and at least two y follow the row's bytes. Being
            // ASCII, they cannot complete a truncated sequence, so the expected replacements stay
            // the same as at the end of the text.
            const std::string tail(19 - before, 'y');
            const std::string bytes = head + std::string(row.bytes) + tail;
            EXPECT_EQ(platform::text::decode_utf8_lossy(bytes), head + row.expected + tail)
                << row.name << " after " << before << " bytes";
            EXPECT_EQ(platform::text::is_valid_utf8(bytes), row.bytes == row.expected)
                << row.name << " after " << before << " bytes";
        }
    }
}

TEST(LossyUtf8, NextScalarValues)
{
    struct Row {
        const char* name;
        std::string_view bytes;
        char32_t value;
        std::size_t length;
    };
    const Row rows[] = {
        {"ascii", "A", U'A', 1},
        {"two bytes", "\xC2\xA0", U'\u00A0', 2},
        {"three bytes", "\xE3\x80\x80", U'\u3000', 3},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"broken takes its maximal subpart", "\xF0\x9F\x98z", U'\uFFFD', 3},
    };
    for (const auto& row : rows) {
        const auto scalar = platform::text::next_scalar(row.bytes, 0);
        EXPECT_EQ(scalar.value, row.value) << row.name;
        // The length is what a caller advances by, in input bytes: the broken row gives 3 for F0
        // 9F 98 and leaves the z to be read next, though U+FFFD itself also happens to take 3.
        EXPECT_EQ(scalar.length, row.length) << row.name;
    }
}

TEST(ScalarCount, CountsScalarsNotBytes)
{
    EXPECT_EQ(platform::text::count_scalars(""), 0U);
    // Seven scalars in 11 bytes: the accented letter takes two bytes and the emoji four.
    EXPECT_EQ(platform::text::count_scalars("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7U);
    // Ill-formed subparts count as the replacement each becomes.
    EXPECT_EQ(platform::text::count_scalars("\xE2\x82z\x80"), 3U);
}

TEST(ScalarCut, NeverCutsInsideACharacter)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::size_t count;
        std::string_view expected;
    };
    // The count is in scalars: 2 keeps five bytes in the third row, two for the first character
    // and three for the second. The last literal is split before the b because b is a hex digit
    // and would be read as part of the escape.
    const Row rows[] = {
        {"shorter than count", "ab", 5, "ab"},
        {"zero", "ab", 0, ""},
        {"stops after the multi-byte char", "\xC3\xA9\xE2\x82\xAC!", 2, "\xC3\xA9\xE2\x82\xAC"},
        {"four-byte char kept whole", "a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::text::prefix_scalars(row.text, row.count), row.expected) << row.name;
    }
}

TEST(ScalarCut, EllipsisOnlyWhenLonger)
{
    const std::string e = "\xC3\xA9";  // two bytes, one scalar
    std::string exactly_five;
    for (int i = 0; i < 5; ++i) exactly_five += e;
    std::string six = exactly_five + "x";

    EXPECT_EQ(platform::text::truncate_with_ellipsis(exactly_five, 5), exactly_five);
    // The ellipsis counts towards the limit: six scalars cut to 5 leave four letters and U+2026.
    // The text of exactly five is ten bytes long and stays whole, so the limit is not in bytes.
    EXPECT_EQ(platform::text::truncate_with_ellipsis(six, 5), e + e + e + e + "\xE2\x80\xA6");
    EXPECT_EQ(platform::text::count_scalars(platform::text::truncate_with_ellipsis(six, 5)), 5U);
}

}  // namespace
