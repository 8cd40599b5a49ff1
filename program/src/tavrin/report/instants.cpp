/*
 * Reads a JSON string and hands back the parser's normalized instant instead of the text as
 * written; a parse failure is placed at its position in the source.
 */
#include "tavrin/report/instants.hpp"

#include "json/readers.hpp"
#include "time/rfc3339.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;

std::expected<std::string, json::Error> read_instant(json::Source& in)
{
    auto text = json::read_string(in);
    if (!text) {
        return text;
    }
    auto instant = platform::time::parse_rfc3339_instant(*text);
    if (!instant) {
        return std::unexpected(in.locate(json::Error(instant.error().message())));
    }
    return std::move(*instant);
}

}  // namespace quorvel::tavrin::report
