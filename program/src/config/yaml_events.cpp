/*
 * Runs libyaml's pull parser over a text and flattens its first document into a list of events. A
 * wrapper owns the libyaml state and hands out one event at a time; the loader copies what it
 * needs from each and turns alias names into indices of earlier events. A syntax error is not
 * thrown: its text is kept in the document beside the events read so far. One further event then
 * shows whether another document follows.
 */
#include "config/yaml_events.hpp"

#include <yaml.h>

#include <string>
#include <unordered_map>

namespace quorvel::config::yaml {
namespace {

std::string mark_text(const yaml_mark_t& mark)
{
    return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// A mark that libyaml has not set is all zeros, the same as the text's first character, so that
// place is taken as no position known.
bool is_origin(const yaml_mark_t& mark)
{
    return mark.line == 0 && mark.column == 0;
}

// The parser's problem, its position, and its context with the context's
// own position when that differs.
std::string syntax_error_text(const yaml_parser_t& parser)
{
    std::string text = parser.problem != nullptr ? parser.problem : "unknown YAML error";
    if (!is_origin(parser.problem_mark)) {
        text += " at " + mark_text(parser.problem_mark);
    } else if (parser.problem_offset != 0) {
        text += " at position " + std::to_string(parser.problem_offset);
    }
    if (parser.context != nullptr) {
        text += ", ";
        text += parser.context;
        const bool same = parser.context_mark.line == parser.problem_mark.line &&
                          parser.context_mark.column == parser.problem_mark.column;
        if (!is_origin(parser.context_mark) && !same) {
            text += " at " + mark_text(parser.context_mark);
        }
    }
    return text;
}

std::string c_text(const yaml_char_t* text)
{
    // A missing tag is a null pointer in libyaml and becomes an empty string, which the reader
    // takes as no tag.
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Owns the libyaml parser and at most one event. The event and its strings live until the next
// `next()` or the destructor, so a caller copies what it wants to keep. Copying is deleted because
// two owners would free the same libyaml memory.
class Parser {
public:
    explicit Parser(std::string_view text)
    {
        yaml_parser_initialize(&parser_);
        // libyaml keeps the pointer and does not copy the bytes, so the text must outlive this
        // object.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser()
    {
        if (has_event_) {
            yaml_event_delete(&event_);
        }
        yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Advances to the next event; false on a syntax error.
    bool next()
    {
        if (has_event_) {
            yaml_event_delete(&event_);
            has_event_ = false;
        }
        if (yaml_parser_parse(&parser_, &event_) == 0) {
            return false;
        }
        // Set only after a successful parse, so that neither `next()` nor the destructor deletes
        // an event that was not delivered.
        has_event_ = true;
        return true;
    }

    const yaml_event_t& event() const { return event_; }
    std::string error() const { return syntax_error_text(parser_); }

private:
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
};

Mark mark_of(const yaml_event_t& event)
{
    return Mark{event.start_mark.line, event.start_mark.column};
}

}  // namespace

std::string position_suffix(Mark at)
{
    if (at.line == 0 && at.column == 0) {
        return {};
    }
    return " at line " + std::to_string(at.line + 1) + " column " + std::to_string(at.column + 1);
}

std::string depth_error(Mark at)
{
    return "recursion limit exceeded" + position_suffix(at);
}

Document load_first_document(std::string_view text)
{
    Document document;
    Parser parser(text);
    // Maps an anchor name to the index of the latest event that carried it, so an alias gets the
    // one in force where it stands.
    std::unordered_map<std::string, std::size_t> anchors;
    // The parser's work for each event grows with the nesting around it, so
    // reading on past the limit would cost the square of the depth; the typed
    // reader refuses such a document at this same collection anyway.
    std::size_t depth = 0;

    // Stream start, then the first document start or the stream end.
    if (!parser.next() || !parser.next()) {
        // Marked present so that the reader reports this error at its first read and does not take
        // the text for an empty document.
        document.present = true;
        document.syntax_error = parser.error();
        return document;
    }
    if (parser.event().type == YAML_STREAM_END_EVENT) {
        return document;
    }
    document.present = true;

    for (;;) {
        if (!parser.next()) {
            document.syntax_error = parser.error();
            return document;
        }
        const yaml_event_t& raw = parser.event();
        if (raw.type == YAML_DOCUMENT_END_EVENT) {
            break;
        }
        Event event;
        event.start = mark_of(raw);
        const yaml_char_t* anchor = nullptr;
        switch (raw.type) {
        case YAML_SCALAR_EVENT:
            event.kind = EventKind::scalar;
            // Copied by length, as a scalar may contain zero bytes, for instance from `\0` in
            // double quotes.
            event.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value),
                               raw.data.scalar.length);
            event.tag = c_text(raw.data.scalar.tag);
            switch (raw.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
                event.style = ScalarStyle::quoted;
                break;
            case YAML_LITERAL_SCALAR_STYLE:
            case YAML_FOLDED_SCALAR_STYLE:
                event.style = ScalarStyle::block;
                break;
            default:
                event.style = ScalarStyle::plain;
                break;
            }
            anchor = raw.data.scalar.anchor;
            break;
        case YAML_SEQUENCE_START_EVENT:
            event.kind = EventKind::sequence_start;
            event.tag = c_text(raw.data.sequence_start.tag);
            anchor = raw.data.sequence_start.anchor;
            break;
        case YAML_MAPPING_START_EVENT:
            event.kind = EventKind::mapping_start;
            event.tag = c_text(raw.data.mapping_start.tag);
            anchor = raw.data.mapping_start.anchor;
            break;
        case YAML_SEQUENCE_END_EVENT:
            event.kind = EventKind::sequence_end;
            break;
        case YAML_MAPPING_END_EVENT:
            event.kind = EventKind::mapping_end;
            break;
        case YAML_ALIAS_EVENT: {
            event.kind = EventKind::alias;
            // An unknown anchor is no error here: the event is stored with NO_TARGET, and the
            // reader complains when it tries to read through it.
            const auto found = anchors.find(c_text(raw.data.alias.anchor));
            event.target = found != anchors.end() ? found->second : NO_TARGET;
            break;
        }
        default:
            continue;
        }
        if (event.kind == EventKind::sequence_start || event.kind == EventKind::mapping_start) {
            // The root makes depth 1, so the 129th nested collection stops the reading; its start
            // event is not stored.
            if (++depth > MAX_DEPTH) {
                document.syntax_error = depth_error(event.start);
                return document;
            }
        } else if (event.kind == EventKind::sequence_end || event.kind == EventKind::mapping_end) {
            --depth;
        }
        // The event is appended just below, so the current size is the index it will have. Its
        // children come later, so an alias inside an anchored collection may point to that
        // collection itself.
        if (anchor != nullptr) {
            anchors[c_text(anchor)] = document.events.size();
        }
        document.events.push_back(std::move(event));
    }

    // Anything but the stream's end, a broken document included, is a
    // further document.
    document.more_documents = !parser.next() || parser.event().type != YAML_STREAM_END_EVENT;
    return document;
}

}  // namespace quorvel::config::yaml
