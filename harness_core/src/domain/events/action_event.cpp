/*
 * Converts ActionEvent to and from JSON. Reading runs through one table of members: deserialize
 * hands its value to read, and read runs the table against the source. Writing runs through
 * write_members, which serialize wraps in a compact object of its own. The table and write_members
 * list the same eleven names in the same order, so a new member has to go into both at the same
 * place, or the array form and the written object drift apart.
 */
#include "domain/events/action_event.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

namespace {

namespace json = platform::json;
using json::Presence;

// The table is a function-local static: it is built on the first call, initialised once even when
// threads race for it, and then shared by later reads.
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

void ActionEvent::write_members(json::ObjectWriter& object) const {
    object.field_string("kind", kind);
    object.field_opt_string("name", name);
    object.field_opt_value("input", input);
    object.field_opt_string("output", output);
    object.field_u64("index", index);
    object.field_opt_string("tool_call_id", tool_call_id);
    object.field_opt_string("started_at", started_at);
    object.field_opt_string("finished_at", finished_at);
    object.field_opt_u128("duration_ms", duration_ms);
    // The enum has to be turned into its word first, so the null for an absent status is written
    // by hand. The key is therefore present in each written object, unlike `timing_source` below.
    if (status) {
        object.field_string("status", word(*status));
    } else {
        object.field_null("status");
    }
    // Records written before timings were recorded have no such member, so
    // an absent source is left out rather than written as null.
    if (timing_source) {
        object.field_string("timing_source", word(*timing_source));
    }
}

// Appends to `out` and keeps what it already holds. The object must be ended before the text is
// taken, or the closing brace would be missing. An event with only kind "message" and index 3
// gives "kind":"message", "index":3, null for the other members up to `status`, and no
// `timing_source`.
void ActionEvent::serialize(std::string& out) const {
    json::Output text(json::Layout::compact);
    json::ObjectWriter object(text);
    write_members(object);
    object.end();
    out += text.text();
}

std::expected<ActionEvent, json::Error> ActionEvent::read(json::Source& in) {
    return record().read(in);
}

std::expected<ActionEvent, json::Error> ActionEvent::deserialize(Json value) {
    return json::from_value(std::move(value), &ActionEvent::read);
}

}  // namespace tavrin_core::domain::events
