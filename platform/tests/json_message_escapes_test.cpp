/*
 * Checks how input text is quoted inside JSON error messages, where control characters must appear
 * as visible escapes. found_string puts the text in double quotes and unknown_variant in
 * backticks, and both are given raw bytes and compared with the exact wording.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/messages.hpp"

namespace {

using platform::json::found_string;
using platform::json::unknown_variant;

struct EscapeCase {
    std::string name;
    std::string text;
    std::string found;
};

TEST(JsonMessageEscapes, ControlCharactersNeverReachTheMessage)
{
    // The bytes c2 9b are one character, U+009B, and give one escape. C1 ends at U+009F, so c2 a0
    // passes unchanged. The literal is split before "31m" because a hex escape would also swallow
    // the digits 31.
    const std::vector<EscapeCase> cases = {
        {"plain", "ok", R"(string "ok")"},
        {"quote and backslash", "a\"b\\c", R"(string "a\"b\\c")"},
        {"escape sequence", "\x1b[2J", R"(string "\u{1b}[2J")"},
        {"line feed and tab", "a\nb\tc", R"(string "a\nb\tc")"},
        {"delete", "\x7f", R"(string "\u{7f}")"},
        {"C1 control sequence introducer", "x\xc2\x9b" "31m", R"(string "x\u{9b}31m")"},
        {"first and last C1", "\xc2\x80\xc2\x9f", R"(string "\u{80}\u{9f}")"},
        {"printable two-byte letter", "\xc3\xa9", "string \"\xc3\xa9\""},
        {"no-break space is not a control", "\xc2\xa0", "string \"\xc2\xa0\""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(found_string(row.text), row.found) << row.name;
    }

    constexpr std::array<std::string_view, 2> names{"done", "none"};
    EXPECT_EQ(unknown_variant("\x1b]0;title\x07\xc2\x9b", names).message(),
              R"(unknown variant `\u{1b}]0;title\u{7}\u{9b}`, expected `done` or `none`)");
    // Backticks delimit the name here, so double quotes need no backslash, unlike in found_string.
    EXPECT_EQ(unknown_variant("say \"hi\"", names).message(), "unknown variant `say \"hi\"`, expected `done` or `none`");
}

}  // namespace
