/*
 * Renders text as a quoted literal for messages, with control characters made visible. Strings and
 * single characters share one escaping routine and differ only in the delimiter, which decides
 * which quote mark needs a backslash. Characters that need no escape are written back as UTF-8.
 */
#include "transport/literal.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace message_bus::transport {
namespace {

enum class Quote { single, double_ };

// Expects a Unicode scalar value and picks the shortest encoding. U+20AC falls in the three-byte
// range and becomes E2 82 AC: the top 4 bits, then two groups of 6.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Only the delimiter in use is escaped: an apostrophe stays bare in a string literal, and a double
// quote in a character literal.
void append_escaped(std::string& out, char32_t c, Quote quote)
{
    switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    case U'"':
        out += quote == Quote::double_ ? "\\\"" : "\"";
        return;
    case U'\'':
        out += quote == Quote::single ? "\\'" : "'";
        return;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    append_utf8(out, c);
}

}  // namespace

std::string string_literal(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = platform::text::next_scalar(text, at);
        append_escaped(out, scalar.value, Quote::double_);
        // `at` is a byte offset, so it moves on by the length of the scalar just read, not by one.
        at += scalar.length;
    }
    out += '"';
    return out;
}

std::string char_literal(char32_t c)
{
    std::string out = "'";
    append_escaped(out, c, Quote::single);
    out += '\'';
    return out;
}

}  // namespace message_bus::transport
