#include "domain/events/action_event.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

namespace {

namespace json = platform::json;
using json::Presence;

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        json::append_string(out, *text);
    } else {
        out += "null";
    }
}

const json::Record<ActionEvent>& record() {
    static const json::Record<ActionEvent> reader(
        "ActionEvent",
        {
            json::member<&ActionEvent::kind, json::read_string>("kind", Presence::required),
            json::member<&ActionEvent::name, json::read_optional<json::read_string>>(
                "name", Presence::optional),
            json::member<&ActionEvent::input, json::read_optional<json::read_any>>(
                "input", Presence::optional),
            json::member<&ActionEvent::output, json::read_optional<json::read_string>>(
                "output", Presence::optional),
            // Named "usize" in refusals, as the program's readers of
            // the same record name it.
            json::member<&ActionEvent::index, json::read_usize>("index", Presence::required),
            json::member<&ActionEvent::tool_call_id, json::read_optional<json::read_string>>(
                "tool_call_id", Presence::optional),
            json::member<&ActionEvent::started_at, json::read_optional<json::read_string>>(
                "started_at", Presence::optional),
            json::member<&ActionEvent::finished_at, json::read_optional<json::read_string>>(
                "finished_at", Presence::optional),
            json::member<&ActionEvent::duration_ms, json::read_optional<json::read_u128>>(
                "duration_ms", Presence::optional),
            json::member<&ActionEvent::status, json::read_optional<read_tool_call_status>>(
                "status", Presence::optional),
            // The one member that may be left out, in the array form too.
            json::member<&ActionEvent::timing_source, json::read_optional<read_timing_source>>(
                "timing_source", Presence::defaulted),
        });
    return reader;
}

}  // namespace

void ActionEvent::serialize(std::string& out) const {
    out += "{\"kind\":";
    json::append_string(out, kind);
    out += ",\"name\":";
    write_optional_text(out, name);
    out += ",\"input\":";
    out += input ? json::dump(*input) : "null";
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

std::expected<ActionEvent, json::Error> ActionEvent::read(json::Source& in) {
    return record().read(in);
}

std::expected<ActionEvent, json::Error> ActionEvent::deserialize(Json value) {
    return json::from_value(std::move(value), &ActionEvent::read);
}

}  // namespace tavrin_core::domain::events
