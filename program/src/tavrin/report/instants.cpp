#include "tavrin/report/instants.hpp"

#include "json/readers.hpp"
#include "text/utf8.hpp"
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

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = platform::text::next_scalar(text, at);
        const char32_t c = scalar.value;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            out.push_back(' ');
        } else if (!scalar.valid) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(text.substr(at, scalar.length));
        }
        at += scalar.length;
    }
    return out;
}

}  // namespace quorvel::tavrin::report
