/*
 * Pins down the tree, the byte spans and the errors that come from reading TOML text. Some tests
 * take the result of parse_toml_document apart directly, using covered() to turn a span back into
 * source text. Others go through config_test::read_outcome and read_ok, where a failure shows as a
 * message with the text it points at, and a success as fields such as `model` and `system`.
 */
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "domain/config/toml_document.hpp"

using namespace tavrin_core::domain::config;

namespace {

// The span is half open, `end` being one past the last byte, and its offsets count bytes, not
// characters. The result is a view into `text`, which must outlive it.
std::string_view covered(std::string_view text, Span span)
{
    return text.substr(span.begin, span.end - span.begin);
}

}  // namespace

TEST(ConfigTomlDocument, MembersKeepSourceOrderAndByteSpans)
{
    // The accented letters take two bytes each in UTF-8, so byte offsets and character counts
    // drift apart: the first line is 10 characters but 11 bytes, and the quoted key after it
    // starts at byte 12.
    const std::string_view text = "zeta = 'ü'\n\"é\" = [1, 'x']\n[Alpha]\nk = { n = 1979-05-27 }\n";
    auto document = parse_toml_document(text);
    ASSERT_TRUE(document) << document.error().message;

    std::vector<std::string> written;
    for (const auto& entry : document->entries) {
        written.push_back(entry.key);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"zeta", "\xC3\xA9", "Alpha"}));

    std::vector<std::string> sorted;
    for (const TomlEntry* entry : entries_by_key(*document)) {
        sorted.push_back(entry->key);
    }
    // Keys sort by byte value: `A` is 0x41, `z` is 0x7A and the accented key begins with 0xC3. The
    // indexes below still follow the written order.
    EXPECT_EQ(sorted, (std::vector<std::string>{"Alpha", "zeta", "\xC3\xA9"}));

    const auto& zeta = document->entries[0];
    EXPECT_EQ(covered(text, zeta.key_span), "zeta");
    EXPECT_EQ(covered(text, zeta.value.span), "'\xC3\xBC'");
    const auto& accented = document->entries[1];
    // The key's span takes in its quotes, while `entry.key` holds the name without them.
    EXPECT_EQ(covered(text, accented.key_span), "\"\xC3\xA9\"");
    EXPECT_EQ(covered(text, accented.value.span), "[1, 'x']");
    EXPECT_EQ(covered(text, accented.value.items[1].span), "'x'");
    // Goes down through Alpha, its key `k` and the inline table's key `n`; a table opened by a
    // header and an inline one are both walked through `value.entries`.
    const auto& date = document->entries[2].value.entries[0].value.entries[0].value;
    EXPECT_EQ(date.kind, TomlKind::datetime);
    EXPECT_EQ(date.text, "1979-05-27");
    EXPECT_EQ(covered(text, date.span), "1979-05-27");
}

// Characters beyond ASCII reach the parser only where it reads them as
// string content; elsewhere they are refused before it sees them.
TEST(ConfigTomlDocument, KeysNestedTooDeeplyAreRefused)
{
    std::string dotted = "a";
    for (int i = 0; i < 20000; ++i) dotted += ".a";
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } rows[] = {
        {"dotted key", dotted + " = 1", "a key may nest at most 128 tables"},
        {"table header", "[" + dotted + "]", "a key may nest at most 128 tables"},
        {"inside an inline table", "env = { " + dotted + " = 1 }", "a key may nest at most 128 tables"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config_test::read_outcome(row.text).message, row.message) << row.name;
    }
    // Dots in strings and numbers nest nothing.
    const std::string many_floats = "model = '" + dotted + "'\n# " + dotted + "\n";
    // The string comes back whole and the comment line, with as many dots, raises no error: dots
    // count towards the limit only where they separate the parts of a key.
    EXPECT_EQ(config_test::read_ok(many_floats).model, dotted);
}

TEST(ConfigTomlDocument, CharactersBeyondAsciiOutsideStringContent)
{
    // U+07C0, which the reader may use while parsing, kept as written.
    const std::string own_stand_in = "\xDF\x80";
    std::string every_two_byte_stand_in;
    for (char32_t c = 0x7C0; c <= 0x7FF; ++c) {
        // Two-byte UTF-8 by hand: 0xC0 plus the upper bits, then 0x80 plus the lower six. 0x7C0 >>
        // 6 is 0x1F, so U+07C0 becomes 0xDF 0x80 and U+07FF becomes 0xDF 0xBF, 64 characters in
        // all. The row that holds the whole set is refused although it has nothing from the U+E000
        // range.
        every_two_byte_stand_in += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    const struct {
        const char* name;
        std::string text;
        std::string system;  // the value read, when the file reads
        std::string message;
        std::string pointed;
    } rows[] = {
        {"after a line-ending backslash", "system = \"\"\"\\\n  \xD0\x9E\xD0\xBA\"\"\"", "\xD0\x9E\xD0\xBA", "", ""},
        {"after two of them, beside the reader's own stand-in",
         "system = \"\"\"\\\n\xC3\xA9" + own_stand_in + "\\  \r\n\n\t\xC2\xA1.\"\"\"",
         "\xC3\xA9" + own_stand_in + "\xC2\xA1.", "", ""},
        // The parser passes over a no-break space there as it does over a blank.
        {"after a line-ending backslash and a no-break space", "system = \"\"\"\\\n\xC2\xA0\xC3\xA9\"\"\"",
         "\xC3\xA9", "", ""},
        // Some ranges of three-byte characters too, mixed with two-byte ones.
        {"after line-ending backslashes, of three bytes",
         "system = \"\"\"\\\n  \xEF\xAC\xB0\xE2\xB1\xA0\\\n\xE3\x80\x81x\xC3\xA9\"\"\"",
         "\xEF\xAC\xB0\xE2\xB1\xA0\xE3\x80\x81x\xC3\xA9", "", ""},
        {"beside the reader's own stand-ins of both lengths, one written as an escape",
         "system = \"\"\"\\\n\xE3\x81\x82\xEE\x80\x80\\u07C0\\\n\xC2\xA1\"\"\"",
         "\xE3\x81\x82\xEE\x80\x80\xDF\x80\xC2\xA1", "", ""},
        {"after a backslash and a blank that do not end the line", "system = \"\"\"\\ \xE3\x81\x82\"\"\"", "",
         "Error while parsing string: line-ending backslashes must be the last non-whitespace character on the line",
         ""},
        {"in a string right after `=`", "system=\"\xE3\x81\x82\"", "\xE3\x81\x82", "", ""},
        {"beside every character the reader could stand in with",
         "system = \"\"\"\\\n\xC3\xA9" + every_two_byte_stand_in + "\"\"\"", "",
         "this string cannot be read: it holds every character the reader stands in with (U+07C0 to U+07FF, "
         "U+E000 to U+E03F)",
         ""},
        {"in comments and every kind of string",
         "# \xC3\xA9\nsystem = \"\\\"\xC3\xA9\" # \xC3\xA9\nmodel = '\xC3\xA9'\nreasoning = '''\n\xC3\xA9'''\n", "\"\xC3\xA9",
         "", ""},
        {"bare key", "\xC3\xA9 = 1", "", "unexpected character '\xC3\xA9' outside a string or comment", "\xC3\xA9"},
        {"after a value", "timeout = 5\xC3\xA9", "", "unexpected character '\xC3\xA9' outside a string or comment",
         "\xC3\xA9"},
        {"in a table header", "[harness.\xD0\x96]", "", "unexpected character '\xD0\x96' outside a string or comment",
         "\xD0\x96"},
        {"escaped", "system = \"\"\"a\\\xC3\xA9\"\"\"", "",
         "Error while parsing string: unknown escape sequence '\\\xC3\xA9'", "\xC3\xA9"},
        {"an earlier syntax error comes first", "model = [1,,]\n\xC3\xA9 = 1", "",
         "Error while parsing array: expected value or closing ']', saw comma", ""},
    };
    for (const auto& row : rows) {
        const auto outcome = config_test::read_outcome(row.text);
        EXPECT_EQ(outcome.message, row.message) << row.name;
        EXPECT_EQ(outcome.pointed, row.pointed) << row.name;
        if (row.message.empty()) {
            EXPECT_EQ(config_test::read_ok(row.text).system, row.system) << row.name;
        }
    }
}

// Malformed text that made the reader crash, read out of bounds or run into
// undefined behaviour, in the parser or around it: each gives a syntax error
// that points where the text goes wrong.
TEST(ConfigTomlDocument, MalformedTextGivesAPositionedError)
{
    // U+FFFD in UTF-8. It takes the place of bytes that are not UTF-8 in the message, once even
    // where eighteen of them follow the number.
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string refused = "unexpected character '" + replacement + "' outside a string or comment";
    const struct {
        const char* name;
        std::string text;
        std::string message;
        // Byte offset where the error's span must begin; its end is not compared. In the first row
        // `0=` takes 2 bytes and the number 19, so 21 is the bad byte, not the number that is too
        // wide.
        std::size_t at;
    } rows[] = {
        // Numbers the parser cannot hold, right before bytes that are not
        // UTF-8, at which the parsed text is cut.
        {"wide decimal integer", "0=9900000000000000000\xAF", refused, 21},
        {"wide hexadecimal integer", "0=0xa000aaaaaaaaaaa0\x9D\x99", refused, 20},
        {"float without digits", "000000= -e00000\xBA\xBA", refused, 15},
        {"wide integer before many bad bytes", "0a0=  9223372036854775808000000" + std::string(18, '\xA2'), refused, 31},
        // Text the parser asserted on.
        {"inline table in a table header", "[{",
         "Error while parsing key: expected bare key starting character or string delimiter, saw '{'", 1},
        {"time without its hour", "0=0000-05-07T:", "Error while parsing time: expected 2-digit hour, saw ':'", 13},
        {"closing brace in an array", "0=['',}", "Error while parsing value: could not determine value type", 6},
        // A quote inside a bare value is no string: the parser reads on over
        // what follows to tell the value's type.
        {"quote inside a number", "0=0\"\xC5\xAF", "Error while parsing decimal integer: expected digit, saw '\"'", 3},
        {"quote inside an array's number", "a = [1\"\xC3\xA9\"]",
         "Error while parsing decimal integer: expected digit, saw '\"'", 6},
        {"quote inside a time after a date", "a = 1979-05-27 07\"\xC3\xA9\"",
         "Error while parsing value: could not determine value type", 4},
        {"quote after brackets inside a number", "a = 1=[{.\"\xE3\x81\x82\"",
         "Error while parsing floating-point: expected decimal digit, saw '='", 5},
    };
    for (const auto& row : rows) {
        const auto document = parse_toml_document(row.text);
        // The assertions guard what follows: error() needs a failed result, and the optional span
        // must be set before it is dereferenced.
        ASSERT_FALSE(document) << row.name;
        EXPECT_EQ(document.error().message, row.message) << row.name;
        ASSERT_TRUE(document.error().span) << row.name;
        EXPECT_EQ(document.error().span->begin, row.at) << row.name;
    }
}

// The parser refuses numbers beyond 64 bits; the reader takes back those
// written where a value begins, however many, and leaves every other place to
// the parser.
TEST(ConfigTomlDocument, NumbersBeyondTheParsersRangeAnywhere)
{
    std::string many;
    // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807.
    // The ordinary 1 before it puts the wide number at index 1, where the check below looks.
    for (int i = 0; i < 100; ++i) {
        many += "k" + std::to_string(i) + " = [1, 18446744073709551615]\n";
    }
    // Beyond the range of a double, which ends near 1.8e308. The value must be accepted and
    // flagged, not refused.
    many += "last = 1e999\n";
    const auto document = parse_toml_document(many);
    ASSERT_TRUE(document) << document.error().message;
    for (const auto& entry : document->entries) {
        if (entry.key == "last") {
            EXPECT_TRUE(entry.value.floating_overflow);
            continue;
        }
        const TomlNode& wide = entry.value.items.at(1);
        EXPECT_EQ(wide.kind, TomlKind::integer) << entry.key;
        EXPECT_EQ(wide.integer_range, IntegerRange::u64) << entry.key;
        EXPECT_EQ(wide.wide_unsigned, 18446744073709551615ULL) << entry.key;
        EXPECT_EQ(covered(many, wide.span), "18446744073709551615") << entry.key;
    }

    // Twenty nines exceed 2^64 - 1. Left of the equals sign they are a bare key and stay a plain
    // name; on the right they are a number, kept as digits in `wide_text`.
    const auto key = parse_toml_document("99999999999999999999 = 99999999999999999999");
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->entries.at(0).key, "99999999999999999999");
    EXPECT_EQ(key->entries.at(0).value.wide_text, "99999999999999999999");

    // Numbers just as large, but one stands after a complete value and the others are malformed.
    // The parser's own complaint must come through: `099...` fails for its leading zero, not for
    // its size.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } refused[] = {
        {"a second value on the line", "a = 1 99999999999999999999",
         "Error while parsing key-value pair: expected a comment or whitespace, saw '9'"},
        {"leading zero", "a = 099999999999999999999", "Error while parsing decimal integer: leading zeroes are prohibited"},
        {"an underscore at the end", "a = 99999999999999999999_",
         "Error while parsing decimal integer: encountered end-of-file"},
    };
    for (const auto& row : refused) {
        const auto read = parse_toml_document(row.text);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().message, row.message) << row.name;
    }
}
