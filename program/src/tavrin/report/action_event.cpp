#include "tavrin/report/action_event.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/value_source.hpp"
#include "tavrin/report/enumerations.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

namespace {

const json::Record<ActionEvent>& event_record()
{
    using E = ActionEvent;
    static const json::Record<E> record(
        "ActionEvent",
        {
            member<&E::kind, json::read_string>("kind", Presence::required),
            member<&E::name, read_optional<json::read_string>>("name", Presence::optional),
            member<&E::input, read_optional<json::read_any>>("input", Presence::optional),
            member<&E::output, read_optional<json::read_string>>("output", Presence::optional),
            member<&E::index, json::read_usize>("index", Presence::required),
            member<&E::tool_call_id, read_optional<json::read_string>>("tool_call_id", Presence::optional),
            member<&E::started_at, read_optional<json::read_string>>("started_at", Presence::optional),
            member<&E::finished_at, read_optional<json::read_string>>("finished_at", Presence::optional),
            member<&E::duration_ms, read_optional<json::read_u128>>("duration_ms", Presence::optional),
            member<&E::status, read_optional<read_tool_call_status>>("status", Presence::optional),
            member<&E::timing_source, read_optional<read_timing_source>>("timing_source", Presence::defaulted),
        });
    return record;
}

}  // namespace

std::expected<ActionEvent, json::Error> read_action_event(json::Source& in)
{
    return event_record().read(in);
}

std::expected<ActionEvent, json::Error> action_event_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_action_event);
}

std::expected<std::optional<std::vector<ActionEvent>>, json::Error> read_action_event_list(json::Source& in)
{
    return read_optional<json::read_list<read_action_event>>(in);
}

std::expected<ActionEvent, json::Error> action_event_from_content(json::Value content)
{
    json::ValueSource in(content, json::Origin::buffered);
    return read_action_event(in);
}

}  // namespace quorvel::tavrin::report
