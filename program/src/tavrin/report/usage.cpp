/*
 * Reads token usage and the supplemental timing members of a result. Usage goes to the domain
 * type's own reader, while Supplemental has a table here, which supplemental_from_value also uses
 * for values in memory.
 */
#include "tavrin/report/usage.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

std::expected<Usage, json::Error> read_usage(json::Source& in)
{
    // The harness runner's own reading: all five members in the array form,
    // none required by name.
    return Usage::read(in);
}

std::expected<Supplemental, json::Error> read_supplemental(json::Source& in)
{
    using S = Supplemental;
    // With each member defaulted and nullable, an empty object gives six empty fields. A member
    // that is present still has to fit its reader: a text in `model_ms` fails the whole read, the
    // other five included.
    static const json::Record<S> record(
        "Supplemental",
        {
            member<&S::model_ms, read_optional<json::read_u64>>("model_ms", Presence::defaulted),
            member<&S::tool_ms, read_optional<json::read_u64>>("tool_ms", Presence::defaulted),
            member<&S::time_to_first_token_ms, read_optional<json::read_u64>>("time_to_first_token_ms",
                                                                               Presence::defaulted),
            member<&S::started_at, read_optional<json::read_string>>("started_at", Presence::defaulted),
            member<&S::finished_at, read_optional<json::read_string>>("finished_at", Presence::defaulted),
            member<&S::history_id, read_optional<json::read_string>>("history_id", Presence::defaulted),
        });
    return record.read(in);
}

std::expected<Supplemental, json::Error> supplemental_from_value(json::Value value)
{
    // Moves the owned value on, which spares a copy of the result.
    return json::from_value(std::move(value), read_supplemental);
}

}  // namespace quorvel::tavrin::report
