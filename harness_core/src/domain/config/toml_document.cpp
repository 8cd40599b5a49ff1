// The only translation unit that sees the TOML parser: it is compiled here
// (header-only) with the TOML 1.1 additions switched on, and its tree is copied
// into ours at once, so that nothing else depends on the library.
#undef TOML_SHARED_LIB
#define TOML_SHARED_LIB 0
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_EXCEPTIONS 0
// The library asserts conditions that malformed text does break (a table
// header `[{`, a time `T:`, an array `['',}`); past each of them its own code
// reports the syntax error, as it does in a release build, where the
// assertions are compiled out. They are compiled out here in every build, so
// that a debug build reads such text as a release build does.
#define TOML_ASSERT(expr) static_cast<void>(0)
#if defined(NDEBUG) && defined(__has_builtin)
#if __has_builtin(__builtin_assume)
// A release build would then take each assertion as an assumption instead.
#error "the TOML library's assertions would become assumptions with this compiler"
#endif
#endif
#include <toml++/toml.h>

#include "domain/config/toml_document.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace tavrin_core::domain::config {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Turns the parser's line and column (1-based, columns in characters) into
// byte offsets of the text. Every node asks twice, so a lookup must not walk
// its line from the start: on a line of ASCII a column is a byte, and on any
// other line the character starts are listed once, on first use.
class Offsets {
public:
    explicit Offsets(std::string_view text) : text_(text)
    {
        // The parser skips a byte-order mark without counting it as a column.
        line_begins_.push_back(text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0);
        ascii_lines_.push_back(true);
        for (std::size_t i = line_begins_.front(); i < text.size(); ++i) {
            if (text[i] == '\n') {
                line_begins_.push_back(i + 1);
                ascii_lines_.push_back(true);
            } else if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) {
                ascii_lines_.back() = false;
            }
        }
    }

    std::size_t offset(const toml::source_position& at) const
    {
        if (at.line == 0 || at.line > line_begins_.size()) {
            return text_.size();
        }
        const std::size_t line = at.line - 1;
        const std::size_t begin = line_begins_[line];
        const std::size_t end = line + 1 < line_begins_.size() ? line_begins_[line + 1] - 1 : text_.size();
        const std::size_t column = at.column == 0 ? 0 : at.column - 1;
        if (ascii_lines_[line]) {
            return std::min(begin + column, end);
        }
        auto [starts, fresh] = character_starts_.try_emplace(line);
        if (fresh) {
            // Each sequence that is not UTF-8 counts as one character, so that
            // the parser's position of the first one lands on it.
            for (std::size_t i = begin; i < end; i += platform::text::next_scalar(text_, i).length) {
                starts->second.push_back(i);
            }
        }
        return column < starts->second.size() ? starts->second[column] : end;
    }

    Span span(const toml::source_region& region) const
    {
        const std::size_t begin = offset(region.begin);
        return Span{begin, std::max(begin, offset(region.end))};
    }

private:
    std::string_view text_;
    std::vector<std::size_t> line_begins_;
    std::vector<bool> ascii_lines_;
    // The byte offset of each character of a line that is not all ASCII.
    mutable std::map<std::size_t, std::vector<std::size_t>> character_starts_;
};

std::string datetime_text(const toml::node& node)
{
    std::ostringstream out;
    node.visit([&out](const auto& value) {
        if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                      toml::is_date_time<decltype(value)>) {
            out << value.get();
        }
    });
    return out.str();
}

TomlNode convert(const toml::node& node, const Offsets& at)
{
    TomlNode out;
    out.span = at.span(node.source());
    switch (node.type()) {
    case toml::node_type::string:
        out.kind = TomlKind::string;
        out.text = node.as_string()->get();
        break;
    case toml::node_type::integer:
        out.kind = TomlKind::integer;
        out.integer = node.as_integer()->get();
        break;
    case toml::node_type::floating_point:
        out.kind = TomlKind::floating;
        out.floating = node.as_floating_point()->get();
        break;
    case toml::node_type::boolean:
        out.kind = TomlKind::boolean;
        out.boolean = node.as_boolean()->get();
        break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        out.kind = TomlKind::datetime;
        out.text = datetime_text(node);
        break;
    case toml::node_type::array:
        out.kind = TomlKind::array;
        out.items.reserve(node.as_array()->size());
        for (const auto& item : *node.as_array()) {
            out.items.push_back(convert(item, at));
        }
        break;
    case toml::node_type::table:
    case toml::node_type::none:
        out.kind = TomlKind::table;
        if (const auto* table = node.as_table()) {
            out.entries.reserve(table->size());
            for (const auto& [key, value] : *table) {
                out.entries.push_back(TomlEntry{
                    .key = std::string(key.str()),
                    .key_span = at.span(key.source()),
                    .value = convert(value, at),
                });
            }
            std::stable_sort(out.entries.begin(), out.entries.end(),
                             [](const TomlEntry& a, const TomlEntry& b) {
                                 return a.key_span.begin < b.key_span.begin;
                             });
        }
        break;
    }
    return out;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The parser reports a key given twice at the start of its new value; the key
// itself is what the user has to change, so point there: back over the `=`
// to the key's text, which starts after a line break, `{` or `,`.
Span repeated_key_span(std::string_view text, std::size_t value_begin)
{
    std::size_t i = std::min(value_begin, text.size());
    while (i > 0 && is_blank(text[i - 1])) {
        --i;
    }
    if (i == 0 || text[i - 1] != '=') {
        return Span{value_begin, value_begin};
    }
    --i;
    while (i > 0 && is_blank(text[i - 1])) {
        --i;
    }
    const std::size_t key_end = i;
    while (i > 0 && text[i - 1] != '\n' && text[i - 1] != '{' && text[i - 1] != ',') {
        --i;
    }
    while (i < key_end && is_blank(text[i])) {
        ++i;
    }
    return i < key_end ? Span{i, key_end} : Span{value_begin, value_begin};
}

// A number literal the parser cannot hold: an integer too wide for its
// signed 64-bit values, or a float too large for a 64-bit float.
struct OutOfRangeNumber {
    IntegerRange range = IntegerRange::overflow;
    std::uint64_t unsigned_value = 0;
    std::string decimal;
    bool float_overflow = false;
};

bool is_literal_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
           c == '-' || c == '.';
}

// A float literal the parser refused: it overflows when its magnitude is
// beyond the 64-bit float range. Returns nothing for any other refusal.
std::optional<OutOfRangeNumber> classify_float_literal(std::string_view literal)
{
    std::string digits;
    for (char c : literal) {
        if (c != '_') {
            digits += c;
        }
    }
    char* end = nullptr;
    const double value = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || !std::isinf(value)) {
        return std::nullopt;
    }
    OutOfRangeNumber overflowing;
    overflowing.float_overflow = true;
    return overflowing;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::string to_decimal(unsigned __int128 magnitude, bool negative)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return negative ? "-" + digits : digits;
}

// Classifies an integer literal as written (sign, base prefix, underscores).
// Returns nothing when the text is no integer literal after all.
std::optional<OutOfRangeNumber> classify_literal(std::string_view literal)
{
    bool negative = false;
    if (!literal.empty() && (literal.front() == '+' || literal.front() == '-')) {
        negative = literal.front() == '-';
        literal.remove_prefix(1);
    }
    unsigned base = 10;
    if (literal.size() > 2 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'o' || literal[1] == 'b')) {
        base = literal[1] == 'x' ? 16 : literal[1] == 'o' ? 8 : 2;
        literal.remove_prefix(2);
    }
    constexpr auto u128_max = ~static_cast<unsigned __int128>(0);
    unsigned __int128 magnitude = 0;
    bool overflow = false;
    bool any_digit = false;
    for (char c : literal) {
        if (c == '_') {
            continue;
        }
        const int digit = digit_value(c);
        if (digit >= static_cast<int>(base)) {
            return std::nullopt;
        }
        any_digit = true;
        if (magnitude > (u128_max - static_cast<unsigned>(digit)) / base) {
            overflow = true;
        } else {
            magnitude = magnitude * base + static_cast<unsigned>(digit);
        }
    }
    if (!any_digit) {
        return std::nullopt;
    }
    OutOfRangeNumber wide;
    constexpr auto i128_max = static_cast<unsigned __int128>(u128_max >> 1);
    if (overflow || (negative && magnitude > i128_max + 1)) {
        wide.range = IntegerRange::overflow;
        return wide;
    }
    wide.decimal = to_decimal(magnitude, negative);
    if (!negative && magnitude <= std::numeric_limits<std::uint64_t>::max()) {
        wide.range = IntegerRange::u64;
        wide.unsigned_value = static_cast<std::uint64_t>(magnitude);
    } else if (negative || magnitude <= i128_max) {
        wide.range = IntegerRange::i128;
    } else {
        wide.range = IntegerRange::u128;
    }
    return wide;
}

// Whether `digits` holds digits of `base`, with single underscores only
// between two of them.
bool is_digit_run(std::string_view digits, unsigned base)
{
    bool after_digit = false;
    for (char c : digits) {
        if (c == '_' && after_digit) {
            after_digit = false;
        } else if (c != '_' && digit_value(c) < static_cast<int>(base)) {
            after_digit = true;
        } else {
            return false;
        }
    }
    return after_digit;
}

bool is_unsigned_decimal(std::string_view digits)
{
    return digits == "0" || (!digits.empty() && digits.front() != '0' && is_digit_run(digits, 10));
}

std::string_view without_sign(std::string_view token)
{
    if (token.starts_with('+') || token.starts_with('-')) {
        token.remove_prefix(1);
    }
    return token;
}

// Whether `token` is an integer as the grammar writes it.
bool is_integer_token(std::string_view token)
{
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
        return is_digit_run(token.substr(2), token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2);
    }
    return is_unsigned_decimal(without_sign(token));
}

// Whether `token` is a float with a fraction or an exponent as the grammar
// writes it.
bool is_float_token(std::string_view token)
{
    token = without_sign(token);
    const std::size_t integer_end = token.find_first_of(".eE");
    if (integer_end == std::string_view::npos || !is_unsigned_decimal(token.substr(0, integer_end))) {
        return false;
    }
    std::string_view rest = token.substr(integer_end);
    if (rest.starts_with('.')) {
        const std::size_t fraction_end = std::min(rest.find_first_of("eE"), rest.size());
        if (!is_digit_run(rest.substr(1, fraction_end - 1), 10)) {
            return false;
        }
        rest.remove_prefix(fraction_end);
    }
    return rest.empty() || is_digit_run(without_sign(rest.substr(1)), 10);
}

// The number a bare value stands for when the parser would refuse it only for
// its range, as it does each time it meets one. Longer values than the
// parser's own length limit are left to it.
std::optional<OutOfRangeNumber> out_of_range_number(std::string_view token)
{
    constexpr std::size_t longest = 100;
    if (token.size() > longest) {
        return std::nullopt;
    }
    if (is_integer_token(token)) {
        auto literal = classify_literal(token);
        std::int64_t value = 0;
        const bool fits = literal && literal->range != IntegerRange::overflow &&
                          std::from_chars(literal->decimal.data(), literal->decimal.data() + literal->decimal.size(),
                                          value)
                                  .ec == std::errc{};
        return fits ? std::nullopt : literal;
    }
    return is_float_token(token) ? classify_float_literal(token) : std::nullopt;
}

// Numbers the parser cannot hold, by where they begin.
using WideNumbers = std::map<std::size_t, OutOfRangeNumber>;

// Gives the parser a string of the same length in place of the number at
// [begin, end), so that every position stays put.
void hide_number(std::string& working, std::size_t begin, std::size_t end)
{
    working.replace(begin, end - begin, "\"" + std::string(end - begin - 2, '0') + "\"");
}

// Puts the numbers back where the parser was handed placeholders.
void restore_out_of_range_numbers(TomlNode& node, const WideNumbers& wide)
{
    if (node.kind == TomlKind::string) {
        if (const auto found = wide.find(node.span.begin); found != wide.end()) {
            node.text.clear();
            if (found->second.float_overflow) {
                node.kind = TomlKind::floating;
                node.floating_overflow = true;
                return;
            }
            node.kind = TomlKind::integer;
            node.integer_range = found->second.range;
            node.wide_unsigned = found->second.unsigned_value;
            node.wide_text = found->second.decimal;
        }
        return;
    }
    for (auto& item : node.items) {
        restore_out_of_range_numbers(item, wide);
    }
    for (auto& entry : node.entries) {
        restore_out_of_range_numbers(entry.value, wide);
    }
}

// The parser's test for non-ASCII white space has no answer for U+00A1 to
// U+0499, U+2C5E to U+2FFF, U+3001 to U+3057 and U+FB26 to U+FEFE, and runs
// into undefined behaviour on them. It makes that test on every character it
// reads outside strings and comments (reading ahead over a whole bare value to
// tell its type), on the character after a backslash in a multi-line basic
// string, and on the first character after the blanks that follow a
// line-ending backslash there. So such characters are never shown to it in
// those places: outside strings and comments no character beyond ASCII is
// valid anyway, a backslash before one is no escape, and the first character
// after a line-ending backslash is swapped for a stand-in of the same length
// while parsing and put back afterwards.
bool is_untestable(char32_t c)
{
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) || (c >= 0x3001 && c <= 0x3057) ||
           (c >= 0xFB26 && c <= 0xFEFE);
}

bool is_ascii(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}

bool is_blank_or_line_break(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What ends a bare value for the parser: white space, a closing bracket or
// brace, a comma, or a comment.
bool ends_bare_value(char c)
{
    return is_blank_or_line_break(c) || c == ']' || c == '}' || c == ',' || c == '#';
}

// What the parser passes over after a line-ending backslash: blanks, line
// breaks, and the non-ASCII spaces it takes for blanks.
bool is_passed_over(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// A character after a line-ending backslash, swapped while parsing.
struct StandIn {
    std::size_t at;             // its offset in the text
    std::size_t literal_begin;  // where its string begins
    std::string original;       // its two or three bytes
};

// What the text holds that the parser must not see as it is: the first
// character it must not see at all, and the characters it may see only
// through a stand-in. Also the bare values written where a value begins.
struct CharacterScan {
    std::optional<TomlError> refusal;
    std::vector<StandIn> stand_ins;
    std::map<std::size_t, std::size_t> stand_in_strings;  // begin to end of each string holding stand-ins
    std::vector<Span> bare_values;
};

TomlError refused_character(std::string_view text, std::size_t at, std::string_view before, std::string_view after)
{
    const std::size_t length = platform::text::next_scalar(text, at).length;
    const std::string shown = platform::text::decode_utf8_lossy(text.substr(at, length));
    return toml_error(std::string(before) + shown + std::string(after), Span{at, at + length});
}

constexpr std::size_t max_key_parts = 128;

// Follows the document's structure as far as it decides how the parser reads
// a quote: where a key or a value begins it opens a string, but inside a bare
// value (a number, a date, a word) the parser reads it as one more character
// of that value, and reads on over whatever follows up to the value's end.
// Only valid text has to be followed exactly: the parser stops at the first
// fault, and a quote inside a bare value is one.
class Structure {
public:
    // Takes the character at `at`, outside strings and comments.
    void take(char c, std::size_t at)
    {
        if (ends_bare_value(c)) {
            end_bare_value(at);
        } else if (bare_value_begin_) {
            return;
        }
        const bool value_begins = value_begins_;
        value_begins_ = false;
        switch (c) {
        case '\n':
            if (open_.empty()) {
                expects_value_ = false;
            }
            value_begins_ = value_begins;
            break;
        case ' ':
        case '\t':
        case '\r':
        case '#':
            value_begins_ = value_begins;
            break;
        case '=':
            // A second `=` where a value belongs is read as a bare value.
            if (expects_value_) {
                bare_value_begin_ = at;
            }
            expects_value_ = true;
            value_begins_ = true;
            break;
        case '[':
            if (expects_value_) {
                open_.push_back('[');
                value_begins_ = true;
            }
            break;
        case '{':
            if (expects_value_) {
                open_.push_back('{');
                expects_value_ = false;
            }
            break;
        case ']':
        case '}':
            if (!open_.empty() && open_.back() == (c == ']' ? '[' : '{')) {
                open_.pop_back();
                expects_value_ = true;
            }
            break;
        case ',':
            if (!open_.empty()) {
                expects_value_ = open_.back() == '[';
                value_begins_ = expects_value_;
            }
            break;
        case '"':
        case '\'':
            break;
        default:
            if (expects_value_) {
                bare_value_begin_ = at;
                bare_value_at_value_begin_ = value_begins;
            }
            break;
        }
    }

    // Whether a quote here begins a string for the parser.
    bool opens_string() const { return !bare_value_begin_; }

    // Ends the text at `at`.
    void finish(std::size_t at) { end_bare_value(at); }

    // The bare values that begin where a value does (after `=`, or as an
    // array's element), as far as taken.
    const std::vector<Span>& bare_values() const { return bare_values_; }

private:
    void end_bare_value(std::size_t at)
    {
        if (bare_value_begin_ && bare_value_at_value_begin_) {
            bare_values_.push_back(Span{*bare_value_begin_, at});
        }
        bare_value_begin_.reset();
        bare_value_at_value_begin_ = false;
    }

    std::vector<char> open_;       // the arrays and inline tables open around here
    bool expects_value_ = false;   // after `=`, or among an array's elements
    bool value_begins_ = false;    // nothing but blanks and comments since `=`, `[` or `,`
    std::optional<std::size_t> bare_value_begin_;
    bool bare_value_at_value_begin_ = false;
    std::vector<Span> bare_values_;
};

CharacterScan scan_characters(std::string_view text)
{
    enum class In { code, comment, basic, literal, multi_basic, multi_literal };
    CharacterScan scan;
    In in = In::code;
    Structure structure;
    std::size_t literal_begin = 0;
    // Parts of the dotted key being read. The parser and our tree nest one
    // table a part, so a key of thousands of parts would exhaust the stack.
    std::size_t key_parts = 1;
    std::size_t i = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    while (i < text.size() && !scan.refusal) {
        const char c = text[i];
        switch (in) {
        case In::code:
            if (c == '.' && ++key_parts > max_key_parts) {
                scan.refusal = toml_error("a key may nest at most 128 tables", Span{i, i + 1});
                break;
            }
            if (c == '=' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\n') {
                key_parts = 1;
            }
            if (!is_ascii(c)) {
                scan.refusal = refused_character(text, i, "unexpected character '", "' outside a string or comment");
                break;
            }
            structure.take(c, i);
            if (c == '#') {
                in = In::comment;
            } else if ((c == '"' || c == '\'') && structure.opens_string()) {
                literal_begin = i;
                const bool multi = text.substr(i, 3) == std::string(3, c);
                in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
                i += multi ? 2 : 0;
            }
            ++i;
            break;
        case In::comment:
            if (c == '\n') {
                in = In::code;
                structure.take(c, i);
            }
            ++i;
            break;
        case In::basic:
            if (c == '\\') {
                ++i;  // an escaped quote does not end the string
            } else if (c == '"' || c == '\n') {
                in = In::code;
                structure.take(c, i);
            }
            ++i;
            break;
        case In::literal:
            if (c == '\'' || c == '\n') {
                in = In::code;
                structure.take(c, i);
            }
            ++i;
            break;
        case In::multi_basic:
            if (c == '"' && text.substr(i, 3) == "\"\"\"") {
                // Up to two more quotes belong to the string's content.
                while (i < text.size() && text[i] == '"') {
                    ++i;
                }
                if (const auto held = scan.stand_in_strings.find(literal_begin); held != scan.stand_in_strings.end()) {
                    held->second = i;
                }
                in = In::code;
            } else if (c == '\\' && i + 1 < text.size() && !is_ascii(text[i + 1])) {
                scan.refusal =
                    refused_character(text, i + 1, "Error while parsing string: unknown escape sequence '\\", "'");
                break;
            } else if (c == '\\' && i + 1 < text.size() && is_blank_or_line_break(text[i + 1])) {
                ++i;
                while (i < text.size()) {
                    const auto next = platform::text::next_scalar(text, i);
                    if (!next.valid || !is_passed_over(next.value)) {
                        if (next.valid && is_untestable(next.value)) {
                            scan.stand_ins.push_back(
                                StandIn{i, literal_begin, std::string(text.substr(i, next.length))});
                            scan.stand_in_strings[literal_begin] = text.size();
                        }
                        break;
                    }
                    i += next.length;
                }
            } else {
                i += c == '\\' ? 2 : 1;
            }
            break;
        case In::multi_literal:
            if (c == '\'' && text.substr(i, 3) == "'''") {
                while (i < text.size() && text[i] == '\'') {
                    ++i;
                }
                in = In::code;
            } else {
                ++i;
            }
            break;
        }
    }
    structure.finish(scan.refusal ? scan.refusal->span->begin : text.size());
    scan.bare_values = structure.bare_values();
    return scan;
}

// Characters that the parser takes as plain string content, of each length
// an untestable character can have; candidate `k` stands in with the `k`-th
// of each.
constexpr char32_t first_two_byte_stand_in = 0x7C0;    // to U+07FF
constexpr char32_t first_three_byte_stand_in = 0xE000;  // private use
constexpr std::size_t stand_in_candidates = 64;

std::string utf8(char32_t c)
{
    if (c < 0x800) {
        return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
}

// The stand-ins of one candidate, by the length of the character replaced.
struct StandInPair {
    std::string two_bytes;
    std::string three_bytes;

    explicit StandInPair(std::size_t candidate)
        : two_bytes(utf8(first_two_byte_stand_in + static_cast<char32_t>(candidate))),
          three_bytes(utf8(first_three_byte_stand_in + static_cast<char32_t>(candidate)))
    {
    }

    const std::string& of_length(std::size_t length) const { return length == 2 ? two_bytes : three_bytes; }
};

// The stand-ins of each string, by where the string begins.
using StandInsByString = std::map<std::size_t, std::vector<const StandIn*>>;

StandInsByString by_string(const std::vector<StandIn>& stand_ins)
{
    StandInsByString grouped;
    for (const auto& swapped : stand_ins) {
        grouped[swapped.literal_begin].push_back(&swapped);
    }
    return grouped;
}

// Puts the original characters back into the strings that held stand-ins.
// Returns false when such a string also holds a stand-in character of its
// own, so that another candidate has to be tried.
bool restore_stand_ins(TomlNode& node, const StandInsByString& stand_ins, const StandInPair& pair)
{
    if (node.kind == TomlKind::string) {
        const auto mine = stand_ins.find(node.span.begin);
        if (mine == stand_ins.end()) {
            return true;
        }
        // Each stand-in character of the string, in order, must be one put
        // there, of the same length as the character it replaced.
        std::vector<std::size_t> found;
        for (std::size_t at = 0; at < node.text.size(); ++at) {
            const std::string_view rest = std::string_view(node.text).substr(at);
            if (rest.starts_with(pair.two_bytes) || rest.starts_with(pair.three_bytes)) {
                const std::size_t k = found.size();
                if (k == mine->second.size() || !rest.starts_with(pair.of_length(mine->second[k]->original.size()))) {
                    return false;
                }
                found.push_back(at);
            }
        }
        if (found.size() != mine->second.size()) {
            return false;
        }
        for (std::size_t k = found.size(); k-- > 0;) {
            const std::string& original = mine->second[k]->original;
            node.text.replace(found[k], original.size(), original);
        }
        return true;
    }
    for (auto& item : node.items) {
        if (!restore_stand_ins(item, stand_ins, pair)) {
            return false;
        }
    }
    for (auto& entry : node.entries) {
        if (!restore_stand_ins(entry.value, stand_ins, pair)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<const TomlEntry*> entries_by_key(const TomlNode& table)
{
    std::vector<const TomlEntry*> sorted;
    sorted.reserve(table.entries.size());
    for (const auto& entry : table.entries) {
        sorted.push_back(&entry);
    }
    // std::string compares as unsigned bytes, which is the order wanted.
    std::sort(sorted.begin(), sorted.end(),
              [](const TomlEntry* a, const TomlEntry* b) { return a->key < b->key; });
    return sorted;
}

namespace {

// Parses `working`, a copy of `text` cut at a refused character, if any, in
// which characters were swapped only for others of the same length, so that
// positions in the one are positions in the other. `at` maps the parser's
// positions into `working`.
TomlResult<TomlNode> parse_keeping_wide_numbers(std::string working, std::string_view text, const Offsets& at,
                                                WideNumbers wide)
{
    // Any literal out of range that was not replaced beforehand is replaced
    // when the parser refuses it, and the parse is tried again. Each retry
    // parses the whole text, so their number is bounded; past it the parser's
    // own refusal stands.
    constexpr std::size_t max_retries = 64;
    std::size_t retries = 0;
    while (true) {
        toml::parse_result parsed = toml::parse(std::string_view(working));
        if (parsed) {
            TomlNode root = convert(parsed.table(), at);
            root.span = Span{0, text.size()};
            restore_out_of_range_numbers(root, wide);
            return root;
        }
        const toml::parse_error& failure = parsed.error();
        const std::size_t where = std::min(at.offset(failure.source().begin), working.size());
        if (failure.description().find("cannot redefine existing") != std::string_view::npos) {
            return std::unexpected(toml_error("duplicate key", repeated_key_span(text, where)));
        }
        const bool wide_integer =
            failure.description().find("is not representable in 64 bits") != std::string_view::npos;
        const bool huge_float =
            failure.description().find("floating-point") != std::string_view::npos &&
            failure.description().find("could not be interpreted as a value") != std::string_view::npos;
        if (wide_integer || huge_float) {
            std::size_t begin = where;
            while (begin > 0 && is_literal_char(working[begin - 1])) {
                --begin;
            }
            const std::string_view token = std::string_view(working).substr(begin, where - begin);
            auto literal = wide_integer ? classify_literal(token) : classify_float_literal(token);
            if (literal && where - begin >= 2 && !wide.contains(begin) && retries < max_retries) {
                ++retries;
                wide.emplace(begin, std::move(*literal));
                hide_number(working, begin, where);
                continue;
            }
        }
        return std::unexpected(toml_error(std::string(failure.description()), Span{where, where}));
    }
}

// The stand-in candidates that no string holding stand-ins already holds,
// as written or as an escape, in order. A string that holds one is read
// with the candidate's character taken for a stand-in, so trying the free
// ones only saves a parse of the whole text for each taken one.
std::vector<std::size_t> free_stand_in_candidates(std::string_view text, const CharacterScan& scan)
{
    std::array<bool, stand_in_candidates> taken{};
    const auto take = [&taken](char32_t c) {
        for (const char32_t first : {first_two_byte_stand_in, first_three_byte_stand_in}) {
            if (c >= first && c < first + stand_in_candidates) {
                taken[c - first] = true;
            }
        }
    };
    for (const auto& [begin, end] : scan.stand_in_strings) {
        const std::string_view string = text.substr(begin, end - begin);
        for (std::size_t i = 0; i < string.size();) {
            if (string[i] == '\\' && i + 1 < string.size()) {
                const std::size_t digits = string[i + 1] == 'u' ? 4 : string[i + 1] == 'U' ? 8 : 0;
                std::uint32_t escaped = 0;
                const char* first = string.data() + i + 2;
                if (digits != 0 && i + 2 + digits <= string.size() &&
                    std::from_chars(first, first + digits, escaped, 16).ptr == first + digits) {
                    take(escaped);
                }
                i += 2;  // an escaped backslash escapes nothing after it
                continue;
            }
            const auto next = platform::text::next_scalar(string, i);
            take(next.value);
            i += next.length;
        }
    }
    std::vector<std::size_t> free;
    for (std::size_t candidate = 0; candidate < stand_in_candidates; ++candidate) {
        if (!taken[candidate]) {
            free.push_back(candidate);
        }
    }
    return free;
}

}  // namespace

TomlResult<TomlNode> parse_toml_document(std::string_view text)
{
    const CharacterScan scan = scan_characters(text);
    // Only the text before a refused character is parsed, so that a fault the
    // parser finds earlier in the file is still the one reported.
    const std::size_t refused_at = scan.refusal ? scan.refusal->span->begin : text.size();
    const std::string_view parsed = text.substr(0, refused_at);
    const Offsets at(parsed);

    // The parser refuses integers outside the signed 64-bit range, but the
    // readers accept some (a u64 count) and describe the others; a float too
    // large is refused only when a reader meets it. Each such value is handed
    // to the parser as a string of the same length and put back afterwards.
    WideNumbers wide;
    std::vector<Span> hidden;
    for (const Span& value : scan.bare_values) {
        if (value.end <= refused_at) {
            if (auto number = out_of_range_number(parsed.substr(value.begin, value.end - value.begin))) {
                wide.emplace(value.begin, std::move(*number));
                hidden.push_back(value);
            }
        }
    }

    const StandInsByString stand_ins = by_string(scan.stand_ins);
    std::vector<std::size_t> candidates = free_stand_in_candidates(text, scan);
    // With none free, one parse still tells whether a syntax error comes first.
    const bool none_free = candidates.empty();
    if (none_free) {
        candidates.push_back(0);
    }
    for (const std::size_t candidate : candidates) {
        const StandInPair pair(candidate);
        std::string working(parsed);
        for (const auto& swapped : scan.stand_ins) {
            if (swapped.at < refused_at) {
                working.replace(swapped.at, swapped.original.size(), pair.of_length(swapped.original.size()));
            }
        }
        for (const Span& value : hidden) {
            hide_number(working, value.begin, value.end);
        }
        auto root = parse_keeping_wide_numbers(std::move(working), text, at, wide);
        if (scan.refusal && (root || root.error().span->begin >= refused_at)) {
            return std::unexpected(*scan.refusal);
        }
        if (!root || (!none_free && restore_stand_ins(*root, stand_ins, pair))) {
            return root;
        }
    }
    const std::size_t string_begin = scan.stand_ins.front().literal_begin;
    return std::unexpected(toml_error(
        "this string cannot be read: it holds every character the reader stands in with (U+07C0 to U+07FF, "
        "U+E000 to U+E03F)",
        Span{string_begin, string_begin}));
}

}  // namespace tavrin_core::domain::config
