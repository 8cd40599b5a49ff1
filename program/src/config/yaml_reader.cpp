/*
 * Reads typed values from the flat event list of one YAML document. A cursor moves over the
 * events; a typed read checks the event under it, steps past the node and returns a value or an
 * error. Values behind aliases are read through `node`, which jumps to the target, lets the same
 * read run there and comes back. Plain scalars get their type from their text in `classify`. A
 * path of keys and indices is kept during the descent so that type errors can name their place.
 * Reading a whole document goes through `read_document`, which also reports what follows the root.
 */
#include "config/yaml_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text/secret_mask.hpp"

namespace quorvel::config::yaml {
namespace {

// Bounds how many aliases may be followed, relative to the document's size: with 10 events the
// 1001st jump fails.
constexpr std::size_t JUMPS_PER_EVENT = 100;
constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";
constexpr std::string_view NULL_TAG = "tag:yaml.org,2002:null";
constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

bool is_null_word(std::string_view text)
{
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_plain_null(const Event& event)
{
    return event.kind == EventKind::scalar && event.style == ScalarStyle::plain &&
           (event.tag.empty() || event.tag == NULL_TAG) && is_null_word(event.value);
}

// True for a key with nothing after it, as in `evals:`. Narrower than `is_plain_null`: a written
// `~` or `null` does not count.
bool is_empty_plain(const Event& event)
{
    return event.kind == EventKind::scalar && event.style == ScalarStyle::plain &&
           event.tag.empty() && event.value.empty();
}

bool is_local_tag(std::string_view tag)
{
    return tag.starts_with('!');
}

// Letters count as 10 to 15 and are then held against the base, so `f` passes in base 16 but not
// in base 10. An empty text is no number, which rules out a bare `0x` or `-`.
bool all_digits(std::string_view text, int base)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            return false;
        }
    }
    return true;
}

// `wide` is a view into the parsed text and valid only as long as that text, so `classify` copies
// it.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::string_view wide;
};

// The integer forms: [+-]decimal without a redundant leading zero, or an
// unsigned 0x / 0o / 0b literal. An integer of any size is still an integer:
// beyond 64 bits the magnitude saturates and `wide` keeps its digits as
// written. Nullopt when not an integer.
std::optional<Integer> parse_integer(std::string_view text)
{
    int base = 10;
    Integer integer;
    std::string_view digits = text;
    if (text.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
    } else if (text.starts_with("0b")) {
        base = 2;
        digits.remove_prefix(2);
    } else if (text.starts_with('+') || text.starts_with('-')) {
        // A sign excludes a prefix: `-0x1F` leaves `0x1F` to be read as decimal digits and fails
        // at the `x`, while `0x1F` gives 31.
        integer.negative = text.front() == '-';
        digits.remove_prefix(1);
    }
    // Must come before the conversion: for an overlong run of digits with other characters behind
    // it `from_chars` reports out of range, and the branch for that does not look at the end.
    if (!all_digits(digits, base)) {
        return std::nullopt;
    }
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), integer.magnitude, base);
    if (error == std::errc::result_out_of_range) {
        // For 18446744073709551616, one past the largest 64-bit value, the magnitude becomes
        // 18446744073709551615 and `wide` keeps the decimal digits without the sign. A prefixed
        // literal is kept whole, because `wide_to_double` needs the prefix to know the base.
        integer.magnitude = std::numeric_limits<std::uint64_t>::max();
        integer.wide = base == 10 ? digits : text;
    } else if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return integer;
}

// Decimal digits with a redundant leading zero ("08", "-007") are text.
bool leading_zero_digits(std::string_view text)
{
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
    }
    return text.size() > 1 && text.front() == '0' && all_digits(text.substr(1), 10);
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, finite.
std::optional<double> parse_float(std::string_view text)
{
    if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
        text == "+.INF") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
        return -std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::string_view rest = text;
    bool negative = false;
    if (rest.starts_with('+') || rest.starts_with('-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // The grammar is checked by hand before the conversion, because `from_chars` also accepts
    // words such as `inf` and `nan`, which without the leading dot are text here.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits == 0 && frac_digits == 0) {
        return std::nullopt;
    }
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return std::nullopt;
        }
    }
    if (i != rest.size()) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A number too large for a double, such as `1e999`, is refused here and so is not classified
    // as a float.
    if (error != std::errc{} || end != rest.data() + rest.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The value of an integer literal wider than 64 bits ("0x" / "0o" / "0b"
// prefixed or decimal digits), rounded to a double; infinity when too large.
double wide_to_double(std::string_view literal)
{
    int base = 10;
    if (literal.starts_with("0x") || literal.starts_with("0o") || literal.starts_with("0b")) {
        base = literal[1] == 'x' ? 16 : literal[1] == 'o' ? 8 : 2;
        literal.remove_prefix(2);
    }
    if (base == 10) {
        double value = 0.0;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        (void)end;
        return error == std::errc{} ? value : std::numeric_limits<double>::infinity();
    }
    double value = 0.0;
    for (const char c : literal) {
        // Setting bit 0x20 turns an upper-case letter into lower case: `F` becomes `f`, and 102 -
        // 97 + 10 = 15. `parse_integer` has already checked the digits against the base.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * base + digit;
    }
    return value;
}

std::string debug_quoted(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    auto unicode_escape = [](unsigned value) {
        std::string out = "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += HEX[digit];
                started = true;
            }
        }
        return out + "}";
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += unicode_escape(c);
            } else if (c == 0xC2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // C1 control characters are not printable either.
                out += unicode_escape(static_cast<unsigned char>(text[i + 1]));
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The size each node stands for when an alias names it: a scalar's bytes
// plus one; a collection's nodes with theirs. An alias inside counts one
// here and its own target when it is followed. A collection the document
// leaves open counts what it holds.
std::vector<std::size_t> node_sizes(const std::vector<Event>& events)
{
    std::vector<std::size_t> sizes(events.size(), 1);
    // The open collections, each with the running total when it began.
    std::vector<std::size_t> open;
    std::vector<std::size_t> totals_before;
    // One running total serves all levels: a collection's size is the total at its end minus the
    // total before it. For `[ab, c]` the total goes 1, 4, 6, so the list has size 6 and its items
    // 3 and 2.
    std::size_t total = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        switch (events[i].kind) {
        case EventKind::sequence_start:
        case EventKind::mapping_start:
            open.push_back(i);
            totals_before.push_back(total);
            ++total;
            break;
        case EventKind::sequence_end:
        case EventKind::mapping_end:
            if (!open.empty()) {
                sizes[open.back()] = total - totals_before.back();
                open.pop_back();
                totals_before.pop_back();
            }
            break;
        case EventKind::scalar:
            sizes[i] = events[i].value.size() + 1;
            total += sizes[i];
            break;
        case EventKind::alias:
            ++total;
            break;
        }
    }
    // Left over when a syntax error or the depth limit cut the events short. Their size is still
    // needed, as an alias inside such a collection can name it.
    while (!open.empty()) {
        sizes[open.back()] = total - totals_before.back();
        open.pop_back();
        totals_before.pop_back();
    }
    return sizes;
}

std::string integer_text(const ClassifiedScalar& scalar)
{
    const std::string magnitude = scalar.wide.empty() ? std::to_string(scalar.magnitude) : scalar.wide;
    // Minus zero prints as `0`. A wide integer has a saturated, non-zero magnitude and so keeps
    // its sign.
    return (scalar.negative && scalar.magnitude != 0 ? "-" : "") + magnitude;
}

}  // namespace

// Gives a scalar its type from its text, in a fixed order of tests. Quoted and block scalars and
// those tagged as a string return at once, so `"12"` gets no numeric reading; other tags are not
// looked at. Text that no test matches keeps the result's initial kind.
ClassifiedScalar classify(const Event& scalar)
{
    ClassifiedScalar result;
    if (scalar.style != ScalarStyle::plain || scalar.tag == STR_TAG) {
        return result;
    }
    const std::string& text = scalar.value;
    if (is_null_word(text)) {
        result.kind = ScalarClass::null;
    } else if (text == "true" || text == "True" || text == "TRUE") {
        result.kind = ScalarClass::boolean;
        result.boolean = true;
    } else if (text == "false" || text == "False" || text == "FALSE") {
        result.kind = ScalarClass::boolean;
    } else if (leading_zero_digits(text)) {
        // Tested before the numbers, because both number parsers would accept `08` and turn it
        // into 8.
        result.kind = ScalarClass::string;
    } else if (const auto integer = parse_integer(text)) {
        // Tested before the floats, whose grammar also covers bare digits: `12` is an integer,
        // `12.0` a float.
        result.kind = ScalarClass::integer;
        result.negative = integer->negative;
        result.magnitude = integer->magnitude;
        result.wide = std::string(integer->wide);
    } else if (const auto floating = parse_float(text)) {
        result.kind = ScalarClass::floating;
        result.floating = *floating;
    }
    return result;
}

std::string plain_float(double value, bool force_fraction)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // Fixed notation writes no exponent, so the largest doubles take 309 digits before the point
    // and the smallest a little over 320 after it. The buffer has room for both, which is why the
    // error code is not looked at.
    std::array<char, 512> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    if (force_fraction && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Names a node by its shape or its classified value, for the first half of an error message. An
// integer that fits 64 bits is printed from its value, so `0x1F` appears as 31.
std::string describe(const Event& node)
{
    switch (node.kind) {
    case EventKind::sequence_start:
        return "sequence";
    case EventKind::mapping_start:
        return "map";
    default:
        break;
    }
    const ClassifiedScalar scalar = classify(node);
    switch (scalar.kind) {
    case ScalarClass::null:
        return "unit value";
    case ScalarClass::boolean:
        return std::string("boolean `") + (scalar.boolean ? "true" : "false") + "`";
    case ScalarClass::integer:
        return "integer `" + integer_text(scalar) + "`";
    case ScalarClass::floating:
        return "floating point `" + plain_float(scalar.floating, true) + "`";
    case ScalarClass::string:
        break;
    }
    // A value written where another kind belongs may be a whole variable
    // assignment (`command: OPENAI_API_KEY=… ./judge.sh`), its key known
    // nowhere else.
    return "string " + debug_quoted(platform::text::mask_assigned_secret(node.value));
}

std::string one_of(std::span<const std::string_view> names)
{
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += "`";
        text += names[i];
        text += "`";
    }
    return text;
}

// Keeps a pointer to the document's events, so the document must outlive the reader. An empty
// stream gets one default event, an empty plain scalar, which `read_record` takes as no fields and
// `read_sequence` as no elements.
Reader::Reader(const Document& document) : document_(document), events_(&document.events)
{
    if (!document.present) {
        stand_in_.push_back(Event{});
        events_ = &stand_in_;
    }
    sizes_ = node_sizes(*events_);
}

// Segments are keys or bracketed indices, joined by dots except before a bracket: `evals`, `[2]`
// and `name` give `evals[2].name`.
std::string Reader::path_text() const
{
    std::string text;
    for (const std::string& segment : path_) {
        if (!text.empty() && !segment.starts_with('[')) {
            text += ".";
        }
        text += segment;
    }
    return text;
}

ReadError Reader::error_at(std::string_view message, Mark at) const
{
    std::string path = path_text();
    std::string text = path.empty() ? std::string() : path + ": ";
    text += message;
    text += position_suffix(at);
    return ReadError{std::move(text)};
}

// Looks at the event under the cursor without moving it. A syntax error comes up here once the
// events run out, so a type error in the text before it is reported first.
Read<const Event*> Reader::current()
{
    if (pos_ < events_->size()) {
        return &(*events_)[pos_];
    }
    if (document_.syntax_error) {
        return std::unexpected(ReadError{*document_.syntax_error});
    }
    return std::unexpected(ReadError{"unexpected end of YAML document"});
}

// Counts nesting as it is read, not as it is written: an alias can open a collection far below
// where its target stands, and one that points at a collection around it adds a level on every
// round. Paired with `leave()`; after an error the count stays raised, as the error is passed
// straight up.
Read<void> Reader::enter(const Event& collection)
{
    if (++depth_ > MAX_DEPTH) {
        return std::unexpected(ReadError{depth_error(collection.start)});
    }
    return {};
}

// Runs `read` on the event under the cursor, or on the target when that is an alias. On success
// `read` must leave the cursor just past the node it took. One hop is enough, since the loader
// records no anchor for an alias.
template <class T>
Read<T> Reader::node(const std::function<Read<T>(const Event&)>& read)
{
    const auto event = current();
    if (!event) {
        return std::unexpected(event.error());
    }
    if ((*event)->kind != EventKind::alias) {
        return read(**event);
    }
    if ((*event)->target == NO_TARGET) {
        return std::unexpected(ReadError{"unknown anchor" + position_suffix((*event)->start)});
    }
    if (++jumps_ > events_->size() * JUMPS_PER_EVENT) {
        return std::unexpected(ReadError{"repetition limit exceeded"});
    }
    // Counted before the node is read, so nothing past the bound is ever
    // produced.
    expanded_ += sizes_[(*event)->target];
    // The sum is not reset between aliases, so many small expansions weigh as much as one large
    // one: an alias to a scalar of 9 bytes adds 10 each time it is followed.
    if (expanded_ > MAX_ALIAS_EXPANSION) {
        return std::unexpected(ReadError{"repetition limit exceeded: aliases expand past " +
                                         std::to_string(MAX_ALIAS_EXPANSION / (1024 * 1024)) + " MiB" +
                                         position_suffix((*event)->start)});
    }
    const std::size_t after = pos_ + 1;
    pos_ = (*event)->target;
    auto result = read((*events_)[pos_]);
    // The read moved the cursor behind the target, but reading goes on after the alias, which is a
    // single event.
    pos_ = after;
    return result;
}

// The order decides which error is seen: a fault met while reading the root first, then a syntax
// error behind it, then a further document. The second test is needed because a root can be
// complete before the broken part begins.
Read<void> Reader::read_document(const std::function<Read<void>()>& read_root)
{
    if (auto result = read_root(); !result) {
        return result;
    }
    if (document_.syntax_error) {
        return std::unexpected(ReadError{*document_.syntax_error});
    }
    if (document_.more_documents) {
        return std::unexpected(
            ReadError{"deserializing from YAML containing more than one document is not supported"});
    }
    return {};
}

// Reads a mapping by calling `read_field` with the index in `fields` of each known key, in the
// order of the text; the call must consume the value. An absent field gets no call, so whatever
// the caller set beforehand stands. Returns where the mapping starts, which a caller can use for
// errors it finds afterwards.
Read<Mark> Reader::read_record(std::string_view name, std::span<const std::string_view> fields,
                               UnknownKeys unknown,
                               const std::function<Read<void>(std::size_t)>& read_field)
{
    return node<Mark>([&](const Event& start) -> Read<Mark> {
        if (is_empty_plain(start)) {
            ++pos_;
            return start.start;
        }
        if (start.kind != EventKind::mapping_start) {
            return std::unexpected(
                error_at("invalid type: " + describe(start) + ", expected " + std::string(name), start.start));
        }
        if (auto entered = enter(start); !entered) {
            return std::unexpected(entered.error());
        }
        ++pos_;
        std::vector<bool> seen(fields.size(), false);
        for (;;) {
            const auto event = current();
            if (!event) {
                return std::unexpected(event.error());
            }
            if ((*event)->kind == EventKind::mapping_end) {
                ++pos_;
                leave();
                return start.start;
            }
            // Keys go through `node` as well, so an alias may serve as a key. The text is copied
            // together with its position, which for an alias is that of the target.
            const auto key = node<std::pair<std::string, Mark>>(
                [&](const Event& key_event) -> Read<std::pair<std::string, Mark>> {
                    if (key_event.kind != EventKind::scalar) {
                        return std::unexpected(error_at(
                            "invalid type: " + describe(key_event) + ", expected field identifier",
                            key_event.start));
                    }
                    ++pos_;
                    return std::pair{key_event.value, key_event.start};
                });
            if (!key) {
                return std::unexpected(key.error());
            }
            std::size_t index = 0;
            while (index < fields.size() && fields[index] != key->first) {
                ++index;
            }
            if (index == fields.size()) {
                if (unknown == UnknownKeys::skip) {
                    // Repeated unknown keys are not noticed, since `seen` covers only `fields`.
                    if (auto skipped = skip(); !skipped) {
                        return std::unexpected(skipped.error());
                    }
                    continue;
                }
                return std::unexpected(error_at(
                    "unknown field `" + key->first + "`, expected " + one_of(fields), key->second));
            }
            if (seen[index]) {
                return std::unexpected(error_at("duplicate field `" + key->first + "`", start.start));
            }
            seen[index] = true;
            // The key is on the path only while its value is read, so an unknown or repeated key
            // is reported under the record's own path. Popping before the error test loses
            // nothing, as the message already holds the path.
            path_.push_back(key->first);
            auto value = read_field(index);
            path_.pop_back();
            if (!value) {
                return std::unexpected(value.error());
            }
        }
    });
}

// Hands each element to `read_element`, which must consume exactly one node, since the loop takes
// the event after it for the next element or the end. A key with no value gives no calls, like
// `[]`.
Read<void> Reader::read_sequence(const std::function<Read<void>(std::size_t)>& read_element)
{
    return node<void>([&](const Event& start) -> Read<void> {
        if (is_empty_plain(start)) {
            ++pos_;
            return {};
        }
        if (start.kind != EventKind::sequence_start) {
            return std::unexpected(
                error_at("invalid type: " + describe(start) + ", expected a sequence", start.start));
        }
        if (auto entered = enter(start); !entered) {
            return entered;
        }
        ++pos_;
        for (std::size_t index = 0;; ++index) {
            const auto event = current();
            if (!event) {
                return std::unexpected(event.error());
            }
            if ((*event)->kind == EventKind::sequence_end) {
                ++pos_;
                leave();
                return {};
            }
            path_.push_back("[" + std::to_string(index) + "]");
            auto element = read_element(index);
            path_.pop_back();
            if (!element) {
                return element;
            }
        }
    });
}

// Tests for null without committing: on false the cursor has not moved and the caller can read the
// value as usual. An alias is looked through but not counted as a jump, because its target is not
// read.
Read<bool> Reader::take_null()
{
    const auto event = current();
    if (!event) {
        return std::unexpected(event.error());
    }
    const Event* resolved = *event;
    if (resolved->kind == EventKind::alias) {
        if (resolved->target == NO_TARGET) {
            return std::unexpected(ReadError{"unknown anchor" + position_suffix(resolved->start)});
        }
        resolved = &(*events_)[resolved->target];
    }
    // A null tag on anything but a plain null word, as in `!!null 5`, is an error and not an
    // answer of false.
    if (resolved->kind == EventKind::scalar && resolved->tag == NULL_TAG && !is_plain_null(*resolved)) {
        Event untagged = *resolved;
        untagged.tag.clear();
        return std::unexpected(error_at("invalid value: " + describe(untagged) + ", expected null", resolved->start));
    }
    if (!is_plain_null(*resolved)) {
        return false;
    }
    ++pos_;
    return true;
}

// Takes a scalar of any kind as written: `12`, `true` and `~` come back as those characters. A
// caller to whom null means absent has to ask `take_null` first.
Read<std::string> Reader::read_text(std::string_view expected)
{
    return node<std::string>([&](const Event& event) -> Read<std::string> {
        if (event.kind != EventKind::scalar) {
            return std::unexpected(error_at(
                "invalid type: " + describe(event) + ", expected " + std::string(expected), event.start));
        }
        ++pos_;
        return event.value;
    });
}

Read<std::uint32_t> Reader::read_u32()
{
    return node<std::uint32_t>([&](const Event& event) -> Read<std::uint32_t> {
        if (event.kind == EventKind::scalar) {
            const ClassifiedScalar scalar = classify(event);
            if (scalar.kind == ScalarClass::integer) {
                // An integer outside the range is an invalid value, anything else an invalid type.
                // `-0` passes as 0, 4294967296 fails, and so does an integer wider than 64 bits,
                // whose magnitude is saturated.
                if ((scalar.negative && scalar.magnitude != 0) ||
                    scalar.magnitude > std::numeric_limits<std::uint32_t>::max()) {
                    return std::unexpected(error_at("invalid value: " + describe(event) + ", expected u32",
                                                    event.start));
                }
                ++pos_;
                return static_cast<std::uint32_t>(scalar.magnitude);
            }
        }
        return std::unexpected(
            error_at("invalid type: " + describe(event) + ", expected u32", event.start));
    });
}

// Accepts just the plain spellings that `classify` knows; `yes`, `1` and `"true"` are refused.
Read<bool> Reader::read_bool()
{
    return node<bool>([&](const Event& event) -> Read<bool> {
        if (event.kind == EventKind::scalar) {
            const ClassifiedScalar scalar = classify(event);
            if (scalar.kind == ScalarClass::boolean) {
                ++pos_;
                return scalar.boolean;
            }
        }
        return std::unexpected(
            error_at("invalid type: " + describe(event) + ", expected a boolean", event.start));
    });
}

// Integers are accepted too, so `3` gives 3.0, and those wider than 64 bits are rounded. `.inf`
// and `.nan` are passed on, so a caller that needs a finite number has to test for it.
Read<double> Reader::read_f64()
{
    return node<double>([&](const Event& event) -> Read<double> {
        if (event.kind == EventKind::scalar) {
            const ClassifiedScalar scalar = classify(event);
            if (scalar.kind == ScalarClass::integer) {
                ++pos_;
                const double magnitude = scalar.wide.empty() ? static_cast<double>(scalar.magnitude)
                                                             : wide_to_double(scalar.wide);
                return scalar.negative ? -magnitude : magnitude;
            }
            if (scalar.kind == ScalarClass::floating) {
                ++pos_;
                return scalar.floating;
            }
        }
        return std::unexpected(error_at("invalid type: " + describe(event) + ", expected f64", event.start));
    });
}

Read<std::vector<std::string>> Reader::read_text_list()
{
    std::vector<std::string> items;
    auto read = read_sequence([&](std::size_t) -> Read<void> {
        auto text = read_text();
        if (!text) {
            return std::unexpected(text.error());
        }
        items.push_back(std::move(*text));
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    return items;
}

// Unlike `read_sequence`, refuses a key with no value, since a pair has no empty form.
Read<std::pair<double, double>> Reader::read_pair_f64()
{
    return node<std::pair<double, double>>([&](const Event& start) -> Read<std::pair<double, double>> {
        if (start.kind != EventKind::sequence_start) {
            return std::unexpected(error_at(
                "invalid type: " + describe(start) + ", expected an array of length 2", start.start));
        }
        if (auto entered = enter(start); !entered) {
            return std::unexpected(entered.error());
        }
        ++pos_;
        std::array<double, 2> values{};
        std::size_t count = 0;
        for (;;) {
            const auto event = current();
            if (!event) {
                return std::unexpected(event.error());
            }
            if ((*event)->kind == EventKind::sequence_end) {
                ++pos_;
                leave();
                break;
            }
            // Elements past the second are skipped but still counted, so `[1, 2, 3]` reports
            // length 3.
            if (count < values.size()) {
                path_.push_back("[" + std::to_string(count) + "]");
                auto value = read_f64();
                path_.pop_back();
                if (!value) {
                    return std::unexpected(value.error());
                }
                values[count] = *value;
            } else if (auto skipped = skip(); !skipped) {
                return std::unexpected(skipped.error());
            }
            ++count;
        }
        if (count < 2) {
            return std::unexpected(error_at("invalid length " + std::to_string(count) +
                                                ", expected an array of length 2",
                                            start.start));
        }
        if (count > 2) {
            return std::unexpected(error_at("invalid length " + std::to_string(count) +
                                                ", expected sequence of 2 elements",
                                            start.start));
        }
        return std::pair{values[0], values[1]};
    });
}

// Accepts a variant as a scalar or as a local tag without content, `name` or `!name`, and returns
// its index in `names`.
Read<std::size_t> Reader::read_variant(std::span<const std::string_view> names, std::string_view expected)
{
    return node<std::size_t>([&](const Event& event) -> Read<std::size_t> {
        const bool local_tag = is_local_tag(event.tag) && !event.tag.starts_with(CORE_TAG_PREFIX);
        if (event.kind != EventKind::scalar && !local_tag) {
            return std::unexpected(error_at("invalid type: " + describe(event) +
                                                ", expected a YAML tag starting with '!'",
                                            event.start));
        }
        const std::string name = local_tag ? event.tag.substr(1) : event.value;
        std::size_t index = 0;
        while (index < names.size() && names[index] != name) {
            ++index;
        }
        if (index == names.size()) {
            return std::unexpected(error_at(
                "unknown variant `" + name + "`, expected " + std::string(expected), event.start));
        }
        // A tagged node must be empty or null: `!name 3` and `!name {}` are refused. The tag is
        // cleared first, because `is_plain_null` rejects a local one.
        if (local_tag) {
            Event untagged = event;
            untagged.tag.clear();
            if (!is_plain_null(untagged)) {
                return std::unexpected(
                    error_at("invalid value: " + describe(untagged) + ", expected null", event.start));
            }
        }
        ++pos_;
        return index;
    });
}

// Steps over one whole node, at whose first event the cursor must stand. An alias is passed as a
// single event and not followed, so it costs no jump or expansion, and even an unknown anchor
// raises no error.
Read<void> Reader::skip()
{
    const auto first = current();
    if (!first) {
        return std::unexpected(first.error());
    }
    std::size_t level = 0;
    for (;;) {
        const auto event = current();
        if (!event) {
            return std::unexpected(event.error());
        }
        switch ((*event)->kind) {
        case EventKind::sequence_start:
        case EventKind::mapping_start:
            if (auto entered = enter(**event); !entered) {
                return entered;
            }
            ++level;
            break;
        case EventKind::sequence_end:
        case EventKind::mapping_end:
            leave();
            --level;
            break;
        default:
            break;
        }
        ++pos_;
        // For `[a, {b: c}]` the level goes 1, 1, 2, 2, 2, 1, 0 and the list is done; a scalar or
        // an alias ends after one event.
        if (level == 0) {
            return {};
        }
    }
}

}  // namespace quorvel::config::yaml
