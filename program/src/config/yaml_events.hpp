#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config::yaml {

// A place in the text, both counted from 0.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

enum class EventKind {
    scalar,
    sequence_start,
    sequence_end,
    mapping_start,
    mapping_end,
    alias,
};

enum class ScalarStyle {
    plain,
    quoted,  // single- or double-quoted
    block,   // literal or folded
};

inline constexpr std::size_t NO_TARGET = static_cast<std::size_t>(-1);

// How deeply sequences and mappings may nest, the root collection counting as
// one level.
inline constexpr std::size_t MAX_DEPTH = 128;

// " at line L column C" (both counted from 1) for `at`; nothing for the
// text's first character.
std::string position_suffix(Mark at);

// The error of a collection that starts at `at` nested past MAX_DEPTH.
std::string depth_error(Mark at);

// One node event of a document. An alias carries the index of the event its
// anchor named when it was met (anchors may be redefined later), or NO_TARGET.
struct Event {
    EventKind kind = EventKind::scalar;
    Mark start;
    std::string tag;    // resolved tag, empty when none
    std::string value;  // scalar text
    ScalarStyle style = ScalarStyle::plain;
    std::size_t target = NO_TARGET;
};

// The first document of a YAML stream, as events.
struct Document {
    bool present = false;               // false: the stream holds no document
    std::vector<Event> events;          // node events, up to a syntax error if any
    // One-line parser error that cut `events` short, or the depth error of the
    // first collection nested past MAX_DEPTH, where reading stopped.
    std::optional<std::string> syntax_error;
    bool more_documents = false;        // something after the first document forms another
};

// Parses `text` (UTF-8) up to the end of its first document and looks at
// what follows. Never fails: a syntax error is kept in the result. Stops at a
// collection nested past MAX_DEPTH, so that deep nesting costs no more than
// the text up to it.
Document load_first_document(std::string_view text);

}  // namespace quorvel::config::yaml
