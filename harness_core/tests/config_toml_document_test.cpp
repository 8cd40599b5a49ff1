#include <gtest/gtest.h>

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
