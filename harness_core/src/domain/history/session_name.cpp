/*
 * Takes a text as a session name only when slugging it changes nothing; the JSON reader goes
 * through the same check.
 */
#include "domain/history/session_name.hpp"

#include "domain/history/slug.hpp"
#include "json/readers.hpp"

namespace tavrin_core::domain::history {

std::optional<SessionName> SessionName::parse(std::string_view text)
{
    // The text is refused, not converted: "My_App" slugs to "my-app", which differs, so there is
    // no name.
    if (text.empty() || slug(text) != text) {
        return std::nullopt;
    }
    return SessionName(std::string(text));
}

std::expected<SessionName, platform::json::Error> SessionName::read(platform::json::Source& in)
{
    auto text = platform::json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto name = parse(*text);
    if (!name) {
        return std::unexpected(in.locate(platform::json::Error(
            "must be a non-empty session name of lowercase ASCII letters and digits joined by single dashes")));
    }
    return std::move(*name);
}

}  // namespace tavrin_core::domain::history
