/*
 * Parses JSON the program wrote itself by handing the general parser the raised nesting limit.
 */
#include "report/readers/own_record_text.hpp"

#include "json/parse.hpp"

namespace quorvel::report {

std::expected<platform::json::Value, platform::json::Error> parse_own_record(std::string_view text)
{
    return platform::json::parse(text, own_record_depth_limit);
}

}  // namespace quorvel::report
