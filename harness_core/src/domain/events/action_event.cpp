#include "domain/events/action_event.hpp"

#include <array>
#include <string_view>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::events {

namespace {

constexpr std::array<std::string_view, 11> member_names{
    "kind",       "name",        "input",       "output", "index",        "tool_call_id",
    "started_at", "finished_at", "duration_ms", "status", "timing_source"};

using Result = std::expected<void, ReadError>;

Result read_optional_text(const Json& value, std::optional<std::string>& into) {
    if (value.is_null()) {
        into.reset();
        return {};
    }
    auto text = read_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    into = std::move(*text);
    return {};
}

// Reads member `position` (an index into `member_names`) of `event`.
Result read_member(std::size_t position, const Json& value, ActionEvent& event) {
    switch (position) {
        case 0: {
            auto text = read_string(value);
            if (!text) {
                return std::unexpected(text.error());
            }
            event.kind = std::move(*text);
            return {};
        }
        case 1:
            return read_optional_text(value, event.name);
        case 2:
            if (value.is_null()) {
                event.input.reset();
            } else {
                event.input = value;
            }
            return {};
        case 3:
            return read_optional_text(value, event.output);
        case 4: {
            auto number = read_unsigned(value, "u64");
            if (!number) {
                return std::unexpected(number.error());
            }
            event.index = *number;
            return {};
        }
        case 5:
            return read_optional_text(value, event.tool_call_id);
        case 6:
            return read_optional_text(value, event.started_at);
        case 7:
            return read_optional_text(value, event.finished_at);
        case 8: {
            if (value.is_null()) {
                event.duration_ms.reset();
                return {};
            }
            auto number = read_unsigned(value, "u128");
            if (!number) {
                return std::unexpected(number.error());
            }
            event.duration_ms = *number;
            return {};
        }
        case 9: {
            if (value.is_null()) {
                event.status.reset();
                return {};
            }
            auto status = deserialize_tool_call_status(value);
            if (!status) {
                return std::unexpected(status.error());
            }
            event.status = *status;
            return {};
        }
        default: {
            if (value.is_null()) {
                event.timing_source.reset();
                return {};
            }
            auto source = deserialize_timing_source(value);
            if (!source) {
                return std::unexpected(source.error());
            }
            event.timing_source = *source;
            return {};
        }
    }
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

void ActionEvent::serialize(std::string& out) const {
    out += "{\"kind\":";
    append_json_string(out, kind);
    out += ",\"name\":";
    write_optional_text(out, name);
    out += ",\"input\":";
    if (input) {
        append_compact(out, *input);
    } else {
        out += "null";
    }
    out += ",\"output\":";
    write_optional_text(out, output);
    out += ",\"index\":";
    out += std::to_string(index);
    out += ",\"tool_call_id\":";
    write_optional_text(out, tool_call_id);
    out += ",\"started_at\":";
    write_optional_text(out, started_at);
    out += ",\"finished_at\":";
    write_optional_text(out, finished_at);
    out += ",\"duration_ms\":";
    out += duration_ms ? usage::to_decimal(*duration_ms) : "null";
    out += ",\"status\":";
    if (status) {
        events::serialize(*status, out);
    } else {
        out += "null";
    }
    if (timing_source) {
        out += ",\"timing_source\":";
        events::serialize(*timing_source, out);
    }
    out += '}';
}

std::expected<ActionEvent, ReadError> ActionEvent::deserialize(const Json& value) {
    if (value.is_object()) {
        return visit_map(value);
    }
    if (value.is_array()) {
        return visit_seq(value);
    }
    return std::unexpected(invalid_type(value, "struct ActionEvent"));
}

std::expected<ActionEvent, ReadError> ActionEvent::visit_map(const Json& object) {
    ActionEvent event;
    bool has_kind = false;
    bool has_index = false;
    for (const auto& [key, value] : object.items()) {
        for (std::size_t position = 0; position < member_names.size(); ++position) {
            if (member_names[position] != key) {
                continue;
            }
            if (auto read = read_member(position, value, event); !read) {
                return std::unexpected(read.error());
            }
            has_kind = has_kind || position == 0;
            has_index = has_index || position == 4;
            break;
        }
    }
    if (!has_kind) {
        return std::unexpected(missing_field("kind"));
    }
    if (!has_index) {
        return std::unexpected(missing_field("index"));
    }
    return event;
}

std::expected<ActionEvent, ReadError> ActionEvent::visit_seq(const Json& array) {
    ActionEvent event;
    for (std::size_t position = 0; position < member_names.size(); ++position) {
        if (position >= array.size()) {
            if (position == member_names.size() - 1) {
                break;  // `timing_source` may be left out
            }
            return std::unexpected(
                invalid_length(position, "struct ActionEvent with 11 elements"));
        }
        if (auto read = read_member(position, array[position], event); !read) {
            return std::unexpected(read.error());
        }
    }
    if (array.size() > member_names.size()) {
        return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
    }
    return event;
}

}  // namespace tavrin_core::domain::events
