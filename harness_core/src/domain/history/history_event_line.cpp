/*
 * Writes and reads the event lines of a session log and checks their rules. Reading goes through a
 * static table that maps member names to fields, while writing appends the members by hand in a
 * fixed order. Reading checks only shape and types, so a caller that needs a consistent line must
 * also call is_valid_v1.
 */
#include "domain/history/history_event_line.hpp"
#include "domain/history/line_members.hpp"

#include "json/writer.hpp"
#include "domain/history/harness_id_matches.hpp"
#include "domain/history/schema_version.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace tavrin_core::domain::history {

namespace {

using platform::json::member;
using platform::json::Presence;
using platform::json::read_optional;
using platform::json::read_string;
using E = HistoryEventLine;


// The table is built on the first call and shared by later ones. A member added here must also be
// added to serialize_members, or it is lost when a line is written back.
const platform::json::Record<E>& event_line_reader()
{
    static const platform::json::Record<E> reader(
        "HistoryEventLine",
        {
            member<&E::schema_version, read_string>("schema_version", Presence::required),
            member<&E::run_id, &RunId::read>("run_id", Presence::required),
            member<&E::harness, read_string>("harness", Presence::required),
            member<&E::variant, read_optional<read_string>>("variant", Presence::optional),
            member<&E::harness_id, read_optional<read_string>>("harness_id", Presence::optional),
            member<&E::event, &events::ActionEvent::read>("event", Presence::required),
            member<&E::session_name, read_optional<&SessionName::read>>("session_name", Presence::optional),
        });
    return reader;
}

}  // namespace

void HistoryEventLine::serialize_members(std::string& out) const
{
    serialize_members(out, event);
}

void HistoryEventLine::serialize_members(std::string& out, const events::ActionEvent& other) const
{
    // The first member is written by hand because it takes no leading comma; the caller supplies
    // the opening brace and whatever precedes this member.
    out += "\"schema_version\":";
    platform::json::append_string(out, schema_version);
    text_member(out, "run_id", run_id.fmt());
    text_member(out, "harness", harness);
    if (variant) {
        text_member(out, "variant", *variant);
    }
    if (harness_id) {
        text_member(out, "harness_id", *harness_id);
    }
    // The event is a nested object that serializes itself, so its name and comma are written here.
    out += ",\"event\":";
    other.serialize(out);
    if (session_name) {
        text_member(out, "session_name", session_name->text());
    }
}

std::expected<HistoryEventLine, platform::json::Error> HistoryEventLine::read(platform::json::Source& in)
{
    return event_line_reader().read(in);
}

bool HistoryEventLine::is_valid_v1() const
{
    const auto minor = schema_minor(schema_version);
    // A timing source needs minor 2: version 1.1 with one is refused, version 1.2 with one passes
    // this test, and without one the minor does not matter.
    if (!minor || (event.timing_source && *minor < 2)) {
        return false;
    }
    // The optional strings are turned into optional views into this line's own members, which
    // outlive the call.
    return harness_id_matches(harness, variant ? std::optional<std::string_view>(*variant) : std::nullopt,
                              harness_id ? std::optional<std::string_view>(*harness_id) : std::nullopt);
}

}  // namespace tavrin_core::domain::history
