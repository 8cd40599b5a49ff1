/*
 * Checks, parses, merges and writes the labels attached to a run's history. Command-style pairs
 * and JSON objects enter by different functions, but both end in check_history_label, so they
 * share its rules and messages. Parsing stops at the first bad piece and returns its message
 * without a partial map. Writing and merging do not check, so their input should already have been
 * validated.
 */
#include "domain/history/history_labels.hpp"

#include <vector>

#include "json/writer.hpp"
#include "json/readers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::history {

namespace {

constexpr std::size_t max_key_chars = 64;
constexpr std::size_t max_value_chars = 256;

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_key(std::string_view key)
{
    // Every allowed character is ASCII, so bytes and characters agree.
    if (key.empty() || key.size() > max_key_chars || !is_ascii_alnum(key.front())) {
        return false;
    }
    for (char c : key.substr(1)) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Tests run in a fixed order, key form, empty value, length, then control characters, so a pair
// that breaks several rules gets one predictable message.
std::optional<std::string> check_history_label(std::string_view key, std::string_view value)
{
    const std::string quoted_key = "`" + std::string(key) + "`";
    if (!is_valid_key(key)) {
        return "invalid history label key " + quoted_key + ": expected 1-" + std::to_string(max_key_chars) +
               " ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit";
    }
    if (value.empty()) {
        return "invalid history label " + quoted_key + ": value must not be empty";
    }
    // One pass gathers both the length and the control flag. Counting scalars means a two-byte `é`
    // uses one of the 256 characters.
    std::size_t chars = 0;
    bool control = false;
    for (std::size_t i = 0; i < value.size();) {
        const auto scalar = platform::text::next_scalar(value, i);
        ++chars;
        // Refuses 0 to 31 and 127 to 159, so tab, line feed and delete fail while a space (32)
        // passes. The flag is sticky, and the scan goes on to finish the count.
        control = control || scalar.value < 32 || (scalar.value >= 127 && scalar.value <= 159);
        i += scalar.length;
    }
    if (chars > max_value_chars) {
        return "invalid history label " + quoted_key + ": value exceeds " + std::to_string(max_value_chars) +
               " characters";
    }
    if (control) {
        return "invalid history label " + quoted_key + ": value must not contain control characters";
    }
    return std::nullopt;
}

std::expected<void, std::string> validate_history_labels(const HistoryLabels& labels)
{
    for (const auto& [key, value] : labels) {
        if (auto broken = check_history_label(key, value)) {
            return std::unexpected(std::move(*broken));
        }
    }
    return {};
}

std::expected<std::pair<std::string, std::string>, std::string> parse_history_label_pair(std::string_view text)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::unexpected("invalid history label `" + std::string(text) + "`: expected KEY=VALUE");
    }
    // Only the first `=` splits: `a=b=c` gives key `a` and value `b=c`, while `=b` gives an empty
    // key, which the check refuses.
    std::string key(text.substr(0, equals));
    std::string value(text.substr(equals + 1));
    if (auto broken = check_history_label(key, value)) {
        return std::unexpected(std::move(*broken));
    }
    return std::pair{std::move(key), std::move(value)};
}

namespace {

// A template so that owned strings and views both work; each piece only has to convert to a
// string_view.
template <typename Pieces>
std::expected<HistoryLabels, std::string> labels_from_pieces(const Pieces& pieces)
{
    HistoryLabels labels;
    for (std::string_view piece : pieces) {
        auto pair = parse_history_label_pair(piece);
        if (!pair) {
            return std::unexpected(std::move(pair.error()));
        }
        // Each pair is checked before it is stored, so a bad value fails even when a later pair
        // would have replaced it: `a=,a=1` is an error, while `a=1,a=2` leaves `2`.
        labels.insert_or_assign(std::move(pair->first), std::move(pair->second));
    }
    if (auto valid = validate_history_labels(labels); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return labels;
}

}  // namespace

std::expected<HistoryLabels, std::string> parse_history_label_list(std::span<const std::string> pairs)
{
    return labels_from_pieces(pairs);
}

std::expected<HistoryLabels, std::string> parse_history_label_comma_list(std::string_view text)
{
    std::vector<std::string_view> pieces;
    // The loop ends after the piece that has no comma behind it, so n commas give n + 1 pieces.
    // `a=1,` gives `a=1` and an empty piece, and empty text gives one empty piece; both then fail
    // for lack of a `=`.
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Trimming touches only the ends of a piece: ` a=1 ` becomes `a=1`, but `a = 1` keeps the
        // space in its key and is refused. The pieces are views into `text`, which must outlive
        // them.
        pieces.push_back(platform::text::trim_white_space(piece));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return labels_from_pieces(pieces);
}

void extend_history_labels(HistoryLabels& target, HistoryLabels&& source)
{
    for (auto& [key, value] : source) {
        // Map keys are const, so the key is copied and only the value is moved.
        target.insert_or_assign(key, std::move(value));
    }
    // The values have been moved from, so the source is emptied instead of being left with keys
    // whose values are unspecified.
    source.clear();
}

std::expected<HistoryLabels, platform::json::Error> read_history_labels(platform::json::Source& in)
{
    auto labels = platform::json::read_string_map(in);
    if (!labels) {
        return std::unexpected(std::move(labels.error()));
    }
    if (auto valid = validate_history_labels(*labels); !valid) {
        // The label message says nothing of the input position, so the error goes through the
        // source's locate before it is returned.
        return std::unexpected(in.locate(platform::json::Error(std::move(valid.error()))));
    }
    return std::move(*labels);
}

void write_history_labels(const HistoryLabels& labels, std::string& out)
{
    out += '{';
    // The comma goes before every label but the first, so an empty map gives `{}`.
    bool first = true;
    for (const auto& [key, value] : labels) {
        if (!first) {
            out += ',';
        }
        first = false;
        platform::json::append_string(out, key);
        out += ':';
        platform::json::append_string(out, value);
    }
    out += '}';
}

}  // namespace tavrin_core::domain::history
