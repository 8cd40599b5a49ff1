/*
 * Reads usage counters, tool events and verdict values from a JSON source. The first two run a
 * table that pairs each member with its reader; the table is built on the first call and shared by
 * later ones, and its order is also the order of the array form. A verdict value has no table: it
 * is parsed whole and then matched by its JSON type.
 */
#include "report/readers/reply_value_readers.hpp"

#include <nlohmann/json.hpp>

#include "json/readers.hpp"
#include "json/record.hpp"

namespace quorvel::report {
namespace {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

const json::Record<Usage>& usage_record()
{
    // The array [10, 5] fills `input_tokens` and `output_tokens` and leaves the other three at
    // their defaults. Reordering entries would change what such an array means, while the object
    // form would read as before.
    static const json::Record<Usage> record(
        "Usage",
        {
            member<&Usage::input_tokens, read_optional<json::read_u64>>("input_tokens", Presence::defaulted),
            member<&Usage::output_tokens, read_optional<json::read_u64>>("output_tokens", Presence::defaulted),
            member<&Usage::cache_read_tokens, read_optional<json::read_u64>>("cache_read_tokens",
                                                                             Presence::defaulted),
            member<&Usage::cache_write_tokens, read_optional<json::read_u64>>("cache_write_tokens",
                                                                              Presence::defaulted),
            member<&Usage::cost_usd, read_optional<json::read_f64>>("cost_usd", Presence::defaulted),
        });
    return record;
}

const json::Record<ToolEvent>& tool_event_record()
{
    // `input` is taken as whatever JSON value stands there, so it can nest deeply; the raised
    // limit for our own records exists for it.
    static const json::Record<ToolEvent> record(
        "ToolEvent",
        {
            member<&ToolEvent::kind, json::read_string>("kind", Presence::required),
            member<&ToolEvent::name, read_optional<json::read_string>>("name", Presence::defaulted),
            member<&ToolEvent::input, read_optional<json::read_any>>("input", Presence::defaulted),
            member<&ToolEvent::output, read_optional<json::read_string>>("output", Presence::defaulted),
            // The machine's word-sized unsigned integer, named apart from the
            // usage counters in messages.
            member<&ToolEvent::index, json::read_usize>("index", Presence::defaulted),
            member<&ToolEvent::tool_call_id, read_optional<json::read_string>>("tool_call_id",
                                                                               Presence::defaulted),
        });
    return record;
}

}  // namespace

std::expected<Usage, json::Error> read_usage(json::Source& in)
{
    return usage_record().read(in);
}

std::expected<ToolEvent, json::Error> read_tool_event(json::Source& in)
{
    return tool_event_record().read(in);
}

std::expected<JudgeValue, json::Error> read_judge_value(json::Source& in)
{
    // Read whole first, then matched: the refusal names no expected kind.
    auto value = in.read_value();
    // Malformed text keeps the parser's own error; the message about variants is kept for values
    // that parsed but do not fit.
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (value->is_boolean()) {
        return JudgeValue::boolean(value->get<bool>());
    }
    if (value->is_number()) {
        // Integers are converted too, so 1 and 1.0 give the same score. When `number` yields
        // nothing, control falls through to the refusal below, the one a string or null gets.
        if (auto score = JudgeValue::number(value->get<double>())) {
            return *score;
        }
    }
    return std::unexpected(in.locate(json::Error("data did not match any variant of untagged enum JudgeValue")));
}

}  // namespace quorvel::report
