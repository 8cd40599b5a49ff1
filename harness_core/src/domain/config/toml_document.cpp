// The only translation unit that sees the TOML parser: it is compiled here
// (header-only) with the TOML 1.1 additions switched on, and its tree is copied
// into ours at once, so that nothing else depends on the library.
#undef TOML_SHARED_LIB
#define TOML_SHARED_LIB 0
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "domain/config/toml_document.hpp"
#include "text/utf8.hpp"

#include <algorithm>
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
            for (std::size_t i = begin; i < end; ++i) {
                if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                    starts->second.push_back(i);
                }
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
        for (const auto& item : *node.as_array()) {
            out.items.push_back(convert(item, at));
        }
        break;
    case toml::node_type::table:
    case toml::node_type::none:
        out.kind = TomlKind::table;
        if (const auto* table = node.as_table()) {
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

// Puts the numbers back where the parser was handed placeholders.
void restore_out_of_range_numbers(TomlNode& node, const std::map<std::size_t, OutOfRangeNumber>& wide)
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
// U+0499 and runs into undefined behaviour on them. It makes that test on
// every character outside strings and comments, on the character after a
// backslash in a multi-line basic string, and on the first character after the
// blanks that follow a line-ending backslash there. So such characters are
// never shown to it in those places: outside strings and comments no character
// beyond ASCII is valid anyway, a backslash before one is no escape, and the
// first character after a line-ending backslash is swapped for a stand-in of
// the same length while parsing and put back afterwards.
bool is_untestable(char32_t c)
{
    return c >= 0xA1 && c <= 0x499;
}

bool is_ascii(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}

bool is_blank_or_line_break(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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
    std::string original;       // its two bytes
};

// What the text holds that the parser must not see as it is: the first
// character it must not see at all, and the characters it may see only
// through a stand-in.
struct CharacterScan {
    std::optional<TomlError> refusal;
    std::vector<StandIn> stand_ins;
};

TomlError refused_character(std::string_view text, std::size_t at, std::string_view before, std::string_view after)
{
    const std::size_t length = platform::text::next_scalar(text, at).length;
    const std::string shown = platform::text::decode_utf8_lossy(text.substr(at, length));
    return toml_error(std::string(before) + shown + std::string(after), Span{at, at + length});
}

constexpr std::size_t max_key_parts = 128;

CharacterScan scan_characters(std::string_view text)
{
    enum class In { code, comment, basic, literal, multi_basic, multi_literal };
    CharacterScan scan;
    In in = In::code;
    std::size_t literal_begin = 0;
    // Parts of the dotted key being read. The parser and our tree nest one
    // table a part, so a key of thousands of parts would exhaust the stack.
    std::size_t key_parts = 1;
    std::size_t i = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (in) {
        case In::code:
            if (c == '.' && ++key_parts > max_key_parts) {
                scan.refusal = toml_error("a key may nest at most 128 tables", Span{i, i + 1});
                return scan;
            }
            if (c == '=' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\n') {
                key_parts = 1;
            }
            if (c == '#') {
                in = In::comment;
            } else if (c == '"' || c == '\'') {
                literal_begin = i;
                const bool multi = text.substr(i, 3) == std::string(3, c);
                in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
                i += multi ? 2 : 0;
            } else if (!is_ascii(c)) {
                scan.refusal = refused_character(text, i, "unexpected character '", "' outside a string or comment");
                return scan;
            }
            ++i;
            break;
        case In::comment:
            in = c == '\n' ? In::code : In::comment;
            ++i;
            break;
        case In::basic:
            if (c == '\\') {
                ++i;  // an escaped quote does not end the string
            } else if (c == '"' || c == '\n') {
                in = In::code;
            }
            ++i;
            break;
        case In::literal:
            in = c == '\'' || c == '\n' ? In::code : In::literal;
            ++i;
            break;
        case In::multi_basic:
            if (c == '"' && text.substr(i, 3) == "\"\"\"") {
                // Up to two more quotes belong to the string's content.
                while (i < text.size() && text[i] == '"') {
                    ++i;
                }
                in = In::code;
            } else if (c == '\\' && i + 1 < text.size() && !is_ascii(text[i + 1])) {
                scan.refusal =
                    refused_character(text, i + 1, "Error while parsing string: unknown escape sequence '\\", "'");
                return scan;
            } else if (c == '\\' && i + 1 < text.size() && is_blank_or_line_break(text[i + 1])) {
                ++i;
                while (i < text.size()) {
                    const auto next = platform::text::next_scalar(text, i);
                    if (!next.valid || !is_passed_over(next.value)) {
                        if (next.valid && is_untestable(next.value)) {
                            scan.stand_ins.push_back(
                                StandIn{i, literal_begin, std::string(text.substr(i, next.length))});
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
    return scan;
}

// Two-byte characters that the parser takes as plain string content.
constexpr char32_t first_stand_in = 0x7C0;
constexpr char32_t last_stand_in = 0x7FF;

std::string two_byte_utf8(char32_t c)
{
    return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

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
// Returns false when such a string also holds the stand-in character of its
// own, so that another one has to be tried.
bool restore_stand_ins(TomlNode& node, const StandInsByString& stand_ins, std::string_view stand_in)
{
    if (node.kind == TomlKind::string) {
        const auto mine = stand_ins.find(node.span.begin);
        if (mine == stand_ins.end()) {
            return true;
        }
        std::vector<std::size_t> found;
        for (auto at = node.text.find(stand_in); at != std::string::npos; at = node.text.find(stand_in, at + 1)) {
            found.push_back(at);
        }
        if (found.size() != mine->second.size()) {
            return false;
        }
        for (std::size_t k = 0; k < found.size(); ++k) {
            node.text.replace(found[k], stand_in.size(), mine->second[k]->original);
        }
        return true;
    }
    for (auto& item : node.items) {
        if (!restore_stand_ins(item, stand_ins, stand_in)) {
            return false;
        }
    }
    for (auto& entry : node.entries) {
        if (!restore_stand_ins(entry.value, stand_ins, stand_in)) {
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

// Parses `working`, which has the length of `text`, reporting positions in
// `text`.
TomlResult<TomlNode> parse_keeping_wide_numbers(std::string working, std::string_view text, const Offsets& at)
{
    // The parser refuses integers outside the signed 64-bit range, but the
    // readers accept some (a u64 count) and describe the others; a float too
    // large is refused only when a reader meets it. Each such literal is
    // replaced by a string of the same length, so that every position stays
    // put, and the parse is tried again. Each retry parses the whole text, so
    // their number is bounded; past it the parser's own refusal stands.
    constexpr std::size_t max_retries = 64;
    std::map<std::size_t, OutOfRangeNumber> wide;
    while (true) {
        toml::parse_result parsed = toml::parse(std::string_view(working));
        if (parsed) {
            TomlNode root = convert(parsed.table(), at);
            root.span = Span{0, text.size()};
            restore_out_of_range_numbers(root, wide);
            return root;
        }
        const toml::parse_error& failure = parsed.error();
        const std::size_t where = at.offset(failure.source().begin);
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
            if (literal && where - begin >= 2 && !wide.contains(begin) && wide.size() < max_retries) {
                wide.emplace(begin, std::move(*literal));
                working.replace(begin, where - begin, "\"" + std::string(where - begin - 2, '0') + "\"");
                continue;
            }
        }
        return std::unexpected(toml_error(std::string(failure.description()), Span{where, where}));
    }
}

}  // namespace

TomlResult<TomlNode> parse_toml_document(std::string_view text)
{
    const Offsets at(text);
    const CharacterScan scan = scan_characters(text);
    // Only the text before a refused character is parsed, so that a fault the
    // parser finds earlier in the file is still the one reported.
    const std::size_t refused_at = scan.refusal ? scan.refusal->span->begin : text.size();
    const StandInsByString stand_ins = by_string(scan.stand_ins);
    for (char32_t candidate = first_stand_in; candidate <= last_stand_in; ++candidate) {
        const std::string stand_in = two_byte_utf8(candidate);
        std::string working(text.substr(0, refused_at));
        for (const auto& swapped : scan.stand_ins) {
            if (swapped.at < refused_at) {
                working.replace(swapped.at, swapped.original.size(), stand_in);
            }
        }
        auto root = parse_keeping_wide_numbers(std::move(working), text, at);
        if (scan.refusal && (root || root.error().span->begin >= refused_at)) {
            return std::unexpected(*scan.refusal);
        }
        if (!root || restore_stand_ins(*root, stand_ins, stand_in)) {
            return root;
        }
    }
    const std::size_t string_begin = scan.stand_ins.front().literal_begin;
    return std::unexpected(
        toml_error("this string cannot be read: it holds every character the reader stands in with (U+07C0 to U+07FF)",
                   Span{string_begin, string_begin}));
}

}  // namespace tavrin_core::domain::config
