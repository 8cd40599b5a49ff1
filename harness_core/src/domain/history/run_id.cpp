#include "domain/history/run_id.hpp"

#include "json/readers.hpp"

namespace tavrin_core::domain::history {

RunId RunId::mint()
{
    return RunId(platform::uuid::Uuid::new_v7());
}

std::optional<RunId> RunId::parse_canonical(std::string_view text)
{
    // The hyphenated parser accepts exactly the 36-character form, in either
    // case, which is what comparing with the canonical text after folding
    // case amounts to.
    auto uuid = platform::uuid::Uuid::parse_hyphenated(text);
    if (!uuid || !uuid->is_rfc_variant() || uuid->version() < 1 || uuid->version() > 8) {
        return std::nullopt;
    }
    return RunId(*uuid);
}

std::expected<RunId, platform::json::Error> RunId::read(platform::json::Source& in)
{
    auto text = platform::json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto id = parse_canonical(*text);
    if (!id) {
        return std::unexpected(in.locate(platform::json::Error(
            "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 variant")));
    }
    return *id;
}

}  // namespace tavrin_core::domain::history
