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

#include <algorithm>
#include <sstream>

namespace tavrin_core::domain::config {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Turns the parser's line and column (1-based, columns in characters) into
// byte offsets of the text.
class Offsets {
public:
    explicit Offsets(std::string_view text) : text_(text)
    {
        // The parser skips a byte-order mark without counting it as a column.
        line_begins_.push_back(text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                line_begins_.push_back(i + 1);
            }
        }
    }

    std::size_t offset(const toml::source_position& at) const
    {
        if (at.line == 0 || at.line > line_begins_.size()) {
            return text_.size();
        }
        std::size_t i = line_begins_[at.line - 1];
        for (std::size_t column = 1; column < at.column && i < text_.size() && text_[i] != '\n'; ++column) {
            ++i;
            while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) {
                ++i;
            }
        }
        return i;
    }

    Span span(const toml::source_region& region) const
    {
        const std::size_t begin = offset(region.begin);
        return Span{begin, std::max(begin, offset(region.end))};
    }

private:
    std::string_view text_;
    std::vector<std::size_t> line_begins_;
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

TomlResult<TomlNode> parse_toml_document(std::string_view text)
{
    const Offsets at(text);
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        const std::size_t where = at.offset(failure.source().begin);
        if (failure.description().find("cannot redefine existing") != std::string_view::npos) {
            return std::unexpected(toml_error("duplicate key", repeated_key_span(text, where)));
        }
        return std::unexpected(toml_error(std::string(failure.description()), Span{where, where}));
    }
    TomlNode root = convert(parsed.table(), at);
    root.span = Span{0, text.size()};
    return root;
}

}  // namespace tavrin_core::domain::config
