#include "domain/config/toml_error.hpp"

#include <algorithm>
#include <string_view>

#include "text/secret_mask.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::domain::config {

namespace {

bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The characters of `text` as a column counts them: every byte that does
// not continue a sequence.
std::size_t characters(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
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
    if (offset > at.line_begin) {
        at.column += characters(text.substr(at.line_begin, offset - at.line_begin));
    }
    const auto feed = text.find('\n', at.line_begin);
    at.line_end = feed == std::string_view::npos ? text.size() : feed;
    return at;
}

// A line as an error shows it, with the byte range its marks cover.
struct Shown {
    std::string text;
    std::size_t first = 0;
    std::size_t last = 0;
    bool masked = false;
    std::string hidden;  // the value the line no longer shows

    // `message` without the hidden value, should it quote it.
    std::string without_value(const std::string& message) const;
};

std::string Shown::without_value(const std::string& message) const
{
    // A value too short to be a key would mask ordinary words of the message.
    if (!masked || platform::text::count_scalars(hidden) < platform::text::shortest_secret) {
        return message;
    }
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = message.find(hidden); at != std::string::npos; at = message.find(hidden, copied)) {
        out.append(message, copied, at - copied);
        out += platform::text::secret_mask;
        copied = at + hidden.size();
    }
    out.append(message, copied);
    return out;
}

// `line` with the value of a secret-named variable it assigns masked, as a
// key may stand on the line of a typo and nowhere else; the marks over the
// range [first, last) of `line` move with the text, those inside the value
// covering the mask.
Shown shown_line(std::string_view line, std::size_t first, std::size_t last)
{
    const auto value = platform::text::assigned_secret(line);
    if (!value) {
        return Shown{std::string(line), first, last, false, {}};
    }
    const std::size_t mask_end = value->begin + platform::text::secret_mask.size();
    auto moved = [&](std::size_t offset, bool is_end) {
        if (offset < value->begin || (is_end && offset == value->begin)) {
            return offset;
        }
        if (offset < value->end || (is_end && offset == value->end)) {
            return is_end ? mask_end : value->begin;
        }
        return offset - value->end + mask_end;
    };
    std::string_view hidden = line.substr(value->begin, value->end - value->begin);
    // The message quotes a string value without its quotes.
    if (hidden.size() >= 2 && (hidden.front() == '"' || hidden.front() == '\'') && hidden.back() == hidden.front()) {
        hidden = hidden.substr(1, hidden.size() - 2);
    }
    return Shown{platform::text::mask_assigned_secret(line), moved(first, false), moved(last, true), true,
                 std::string(hidden)};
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
    const std::size_t last = std::max(std::min(span->end, at.line_begin + line.size()), first);
    const Shown shown = shown_line(line, first - at.line_begin, last - at.line_begin);
    const std::size_t marks = shown.last > shown.first ? shown.last - shown.first : 1;
    const std::size_t caret_column =
        shown.masked ? characters(std::string_view(shown.text).substr(0, shown.first)) + 1 : at.column;

    out += "TOML parse error at line " + number + ", column " + std::to_string(at.column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + shown.text + "\n";
    out += gutter + "|" + std::string(caret_column, ' ') + std::string(marks, '^') + "\n";
    out += shown.without_value(message) + "\n";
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
