/*
 * Turns a JSON value into one of three telemetry shapes, chosen by its `source` string. The entry
 * reader takes the value whole, looks up the tag, then replays the same value through the matching
 * shape reader by way of read_shape, which wraps the result as ExecutionTelemetry. The shape
 * readers can also be called directly, and each keeps its field table in a function-local static
 * built on first use.
 */
#include "tavrin/report/execution_telemetry.hpp"

#include <fmt/format.h>

#include "json/from_value.hpp"
#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/value_source.hpp"
#include "tavrin/report/instants.hpp"
#include "tavrin/report/printable.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

std::expected<ProviderMeasuredTelemetry, json::Error> read_provider_measured(json::Source& in)
{
    using W = ProviderMeasuredTelemetry;
    // A nullable member must still be written out: a null `model_ms` reads as none, while leaving
    // it out is refused. The order here is also that of the array form, so moving a line changes
    // which element fills which field.
    static const json::Record<W> record(
        "ProviderMeasuredWire",
        {
            member<&W::started_at, json::read_timestamp>("started_at", Presence::required),
            member<&W::finished_at, read_optional<json::read_timestamp>>("finished_at", Presence::required),
            member<&W::model_ms, read_optional<json::read_u128>>("model_ms", Presence::required),
            member<&W::tool_ms, read_optional<json::read_u128>>("tool_ms", Presence::required),
            member<&W::time_to_first_token_ms, read_optional<json::read_u128>>("time_to_first_token_ms",
                                                                               Presence::required),
        });
    return record.read(in);
}

std::expected<PartialInvocationTelemetry, json::Error> read_partial_invocation(json::Source& in)
{
    using W = PartialInvocationTelemetry;
    // Uses read_instant where the measured shape uses read_timestamp, so this start need not carry
    // exactly three fraction digits.
    static const json::Record<W> record(
        "PartialInvocationWire", {member<&W::started_at, read_instant>("started_at", Presence::required)});
    return record.read(in);
}

std::expected<StdoutObservedTelemetry, json::Error> read_stdout_observed(json::Source& in)
{
    using W = StdoutObservedTelemetry;
    static const json::Record<W> record("StdoutObservedWire",
                                        {member<&W::tool_ms, json::read_u128>("tool_ms", Presence::required)});
    return record.read(in);
}

namespace {

template <auto Read>
std::expected<ExecutionTelemetry, json::Error> read_shape(json::Value& value)
{
    json::ValueSource in(value);
    auto shape = Read(in);
    if (!shape) {
        return std::unexpected(std::move(shape.error()));
    }
    return ExecutionTelemetry(std::move(*shape));
}

}  // namespace

std::expected<ExecutionTelemetry, json::Error> read_execution_telemetry(json::Source& in)
{
    // The shape is only known from `source`, which may stand anywhere in the
    // object, so the value is taken whole first; each shape then skips
    // `source` as a member it does not declare.
    auto value = in.read_value();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Stays null for a non-object, an absent `source` and one that is not a string, so all three
    // end in the same error. The array form the shape readers accept therefore cannot pass here.
    const json::Value* source = nullptr;
    if (value->is_object()) {
        if (auto found = value->find("source"); found != value->end() && found->is_string()) {
            source = &*found;
        }
    }
    if (source == nullptr) {
        return std::unexpected(in.locate(json::Error("execution telemetry is missing string field `source`")));
    }
    // Copied out because `source` points into the value, which the shape reader then receives as
    // non-const.
    const std::string name = source->get<std::string>();
    if (name == "provider_measured") {
        return read_shape<read_provider_measured>(*value);
    }
    if (name == "partial_invocation") {
        return read_shape<read_partial_invocation>(*value);
    }
    if (name == "stdout_observed") {
        return read_shape<read_stdout_observed>(*value);
    }
    return std::unexpected(
        in.locate(json::Error(fmt::format("unknown execution telemetry source `{}`", printable(name)))));
}

std::expected<ExecutionTelemetry, json::Error> execution_telemetry_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_execution_telemetry);
}

}  // namespace quorvel::tavrin::report
