/*
 * Leads three kinds of input to the single reader `ActionEvent::read`: a whole JSON value, an
 * optional list within a larger document, and buffered content.
 */
#include "tavrin/report/action_event.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/value_source.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;

std::expected<ActionEvent, json::Error> action_event_from_value(json::Value value)
{
    return json::from_value(std::move(value), &ActionEvent::read);
}

std::expected<std::optional<std::vector<ActionEvent>>, json::Error> read_action_event_list(json::Source& in)
{
    return json::read_optional<json::read_list<&ActionEvent::read>>(in);
}

std::expected<ActionEvent, json::Error> action_event_from_content(json::Value content)
{
    // The `buffered` origin is what sets this entry apart from `action_event_from_value`, which
    // reads a value directly.
    json::ValueSource in(content, json::Origin::buffered);
    return ActionEvent::read(in);
}

}  // namespace quorvel::tavrin::report
