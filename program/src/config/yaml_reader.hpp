#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_events.hpp"

namespace quorvel::config::yaml {

// A reading failure as one line: optional key path and ": ", the message,
// optional " at line L column C".
struct ReadError {
    std::string text;
};

template <class T>
using Read = std::expected<T, ReadError>;

// What a plain scalar means, in the order it is classed.
enum class ScalarClass {
    null,
    boolean,
    integer,
    floating,
    string,
};

struct ClassifiedScalar {
    ScalarClass kind = ScalarClass::string;
    bool boolean = false;
    bool negative = false;        // integer: the sign
    std::uint64_t magnitude = 0;  // integer: the absolute value, saturated
    std::string wide;             // integer: the literal's digits when beyond 64 bits
    double floating = 0.0;
};

// Classes a scalar event; quoted and block scalars and `!!str` are strings.
ClassifiedScalar classify(const Event& scalar);

// How a found node is named in type errors: "unit value", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Event& node);

// A float as the shortest decimal that reads back, without exponent; ".0"
// is added to a whole number when `force_fraction` (inf, -inf and NaN as is).
std::string plain_float(double value, bool force_fraction);

// How much aliases may expand a document in all: each alias followed adds
// the size of the node it names (its scalars' bytes, and one for every node
// in it). Far beyond any real configuration, small enough that a few lines
// naming a large scalar over and over cannot fill the memory.
inline constexpr std::size_t MAX_ALIAS_EXPANSION = 16 * 1024 * 1024;

// Whether unknown keys of a record are refused or skipped.
enum class UnknownKeys {
    refuse,
    skip,
};

// Reads typed values from the events of one document, in document order,
// keeping the key path and the nesting depth and following aliases.
class Reader {
public:
    explicit Reader(const Document& document);

    // Reads the document's root with `read_root`, then checks that the
    // document ended cleanly and stood alone. An absent document is read
    // from a stand-in empty plain scalar.
    Read<void> read_document(const std::function<Read<void>()>& read_root);

    // Reads a mapping as the record `name` ("struct Config") with the keys
    // `fields`; `read_field` gets each met key's index with the cursor on its
    // value. An empty plain scalar reads as an empty mapping. Gives the
    // mapping's start, where missing-field errors point.
    Read<Mark> read_record(std::string_view name, std::span<const std::string_view> fields,
                           UnknownKeys unknown,
                           const std::function<Read<void>(std::size_t)>& read_field);

    // Reads a sequence, calling `read_element` with each index and the
    // cursor on that element; an empty plain scalar reads as empty.
    Read<void> read_sequence(const std::function<Read<void>(std::size_t)>& read_element);

    // True when the node at the cursor is a plain null (empty, ~, null, Null,
    // NULL); it is then consumed.
    Read<bool> take_null();

    // Scalar readers; each names its expected form in type errors.
    Read<std::string> read_text(std::string_view expected = "a string");
    Read<std::uint32_t> read_u32();
    Read<bool> read_bool();
    Read<double> read_f64();
    Read<std::vector<std::string>> read_text_list();
    Read<std::pair<double, double>> read_pair_f64();

    // Reads an enumeration's word from a scalar or a local tag on a null
    // value; `expected` is the list text of the unknown-variant message.
    Read<std::size_t> read_variant(std::span<const std::string_view> names,
                                   std::string_view expected);

    // Skips the node at the cursor.
    Read<void> skip();

    // The error `message` at the current path and `at`.
    ReadError error_at(std::string_view message, Mark at) const;

private:
    Read<const Event*> current();
    Read<void> enter(const Event& collection);
    void leave() { --depth_; }
    std::string path_text() const;

    // Runs `read` on the node at the cursor, following an alias; the cursor
    // ends after the node.
    template <class T>
    Read<T> node(const std::function<Read<T>(const Event&)>& read);

    const Document& document_;
    std::vector<Event> stand_in_;
    const std::vector<Event>* events_;
    // For each event, the size an alias naming it expands to.
    std::vector<std::size_t> sizes_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t jumps_ = 0;
    std::size_t expanded_ = 0;
    std::vector<std::string> path_;
};

// "one of `a`, `b`, `c`" for a list of names.
std::string one_of(std::span<const std::string_view> names);

}  // namespace quorvel::config::yaml
