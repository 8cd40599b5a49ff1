#include "domain/config/toml_error.hpp"

#include <algorithm>
#include <string_view>

namespace tavrin_core::domain::config {

namespace {

bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

struct Location {
    std::size_t line_number = 1;  // 1-based
    std::size_t column = 1;       // 1-based, in characters
    std::size_t line_begin = 0;   // byte offset of the line's first byte
    std::size_t line_end = 0;     // byte offset of the line feed (or the end)
};

// Locates byte `offset` of `text`. An offset past the end is taken as the end.
Location locate(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    Location at;
    // A byte-order mark is not part of the first line as the user sees it.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) {
        at.line_begin = byte_order_mark.size();
    }
    for (std::size_t i = at.line_begin; i < offset; ++i) {
        if (text[i] == '\n') {
            ++at.line_number;
            at.line_begin = i + 1;
        }
    }
    for (std::size_t i = at.line_begin; i < offset; ++i) {
        if (!is_continuation_byte(text[i])) {
            ++at.column;
        }
    }
    const auto feed = text.find('\n', at.line_begin);
    at.line_end = feed == std::string_view::npos ? text.size() : feed;
    return at;
}

}  // namespace

TomlError& TomlError::at_if_unplaced(Span where)
{
    if (!span) {
        span = where;
    }
    return *this;
}

TomlError& TomlError::under_key(std::string key)
{
    key_path.insert(key_path.begin(), std::move(key));
    return *this;
}

std::string TomlError::render() const
{
    std::string out;
    if (!span || !source) {
        out = message + "\n";
        if (!key_path.empty()) {
            std::string joined;
            for (const auto& key : key_path) {
                if (!joined.empty()) {
                    joined += '.';
                }
                joined += key;
            }
            out += "in `" + joined + "`\n";
        }
        return out;
    }

    const std::string_view text = *source;
    const Location at = locate(text, span->begin);
    std::string_view line = text.substr(at.line_begin, at.line_end - at.line_begin);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::string number = std::to_string(at.line_number);
    const std::string gutter(number.size() + 1, ' ');

    // Marks count the span's bytes on this line only; an empty span, or one
    // that starts at the line's end, still gets one mark.
    const std::size_t first = std::max(std::min(span->begin, text.size()), at.line_begin);
    const std::size_t last = std::min(span->end, at.line_begin + line.size());
    const std::size_t marks = last > first ? last - first : 1;

    out += "TOML parse error at line " + number + ", column " + std::to_string(at.column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + std::string(line) + "\n";
    out += gutter + "|" + std::string(at.column, ' ') + std::string(marks, '^') + "\n";
    out += message + "\n";
    return out;
}

TomlError toml_error(std::string message)
{
    return TomlError{.message = std::move(message), .span = {}, .key_path = {}, .source = {}};
}

TomlError toml_error(std::string message, Span where)
{
    return TomlError{.message = std::move(message), .span = where, .key_path = {}, .source = {}};
}

}  // namespace tavrin_core::domain::config
