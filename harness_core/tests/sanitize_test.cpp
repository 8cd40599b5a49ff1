#include <gtest/gtest.h>

#include <string>

#include "domain/render/sanitize.hpp"

namespace {

using tavrin_core::domain::render::LineFeeds;
using tavrin_core::domain::render::sanitize;
using tavrin_core::domain::render::sanitize_quoted;

// Quoted text loses what would reorder the words around it or break its
// line; text shown as content keeps those characters. The neighbours of
// each range stay in both, so a range cut one short or one long shows.
TEST(SanitizeQuoted, BidiControlsAndSeparatorsBecomeSpacesOnlyWhenQuoted)
{
    struct Row {
        const char* name;
        std::string text;
        LineFeeds line_feeds;
        std::string quoted;
        std::string content;
    };
    const Row rows[] = {
        {"right-to-left override", "a\u202Egpj.exe", LineFeeds::keep, "a gpj.exe", "a\u202Egpj.exe"},
        {"embeddings and overrides, first to last", "\u202A\u202B\u202C\u202D\u202E", LineFeeds::keep, "     ",
         "\u202A\u202B\u202C\u202D\u202E"},
        {"isolates, first to last", "\u2066\u2067\u2068\u2069", LineFeeds::keep, "    ",
         "\u2066\u2067\u2068\u2069"},
        {"line and paragraph separators", "one\u2028two\u2029three", LineFeeds::keep, "one two three",
         "one\u2028two\u2029three"},
        {"neighbours of the ranges", "\u2027\u202F\u2065\u206A\u200E", LineFeeds::keep,
         "\u2027\u202F\u2065\u206A\u200E", "\u2027\u202F\u2065\u206A\u200E"},
        {"line feeds kept", "one\ntwo", LineFeeds::keep, "one\ntwo", "one\ntwo"},
        {"line feeds to spaces", "one\ntwo\n", LineFeeds::to_spaces, "one two ", "one\ntwo\n"},
        {"controls and broken UTF-8 as for content", "\x1b[2J\xC2\x9B\xFF\u202E", LineFeeds::to_spaces,
         " [2J \xEF\xBF\xBD ", " [2J \xEF\xBF\xBD\u202E"},
        {"a control cut short", "\xE2\x80", LineFeeds::keep, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sanitize_quoted(row.text, row.line_feeds), row.quoted) << row.name;
        EXPECT_EQ(sanitize(row.text), row.content) << row.name;
    }
}

}  // namespace
