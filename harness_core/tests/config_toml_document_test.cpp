#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "domain/config/toml_document.hpp"

using namespace tavrin_core::domain::config;

namespace {

std::string_view covered(std::string_view text, Span span)
{
    return text.substr(span.begin, span.end - span.begin);
}

}  // namespace

TEST(ConfigTomlDocument, MembersKeepSourceOrderAndByteSpans)
{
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
    EXPECT_EQ(sorted, (std::vector<std::string>{"Alpha", "zeta", "\xC3\xA9"}));

    const auto& zeta = document->entries[0];
    EXPECT_EQ(covered(text, zeta.key_span), "zeta");
    EXPECT_EQ(covered(text, zeta.value.span), "'\xC3\xBC'");
    const auto& accented = document->entries[1];
    EXPECT_EQ(covered(text, accented.key_span), "\"\xC3\xA9\"");
    EXPECT_EQ(covered(text, accented.value.span), "[1, 'x']");
    EXPECT_EQ(covered(text, accented.value.items[1].span), "'x'");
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
    EXPECT_EQ(config_test::read_ok(many_floats).model, dotted);
}

TEST(ConfigTomlDocument, CharactersBeyondAsciiOutsideStringContent)
{
    // U+07C0, which the reader may use while parsing, kept as written.
    const std::string own_stand_in = "\xDF\x80";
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
