/*
 * Checks variant names against a fixed ASCII pattern; `parse` builds a `VariantName` only from
 * text that `check` has accepted.
 */
#include "domain/config/variant_name.hpp"

namespace tavrin_core::domain::config {

namespace {

constexpr std::size_t max_bytes = 64;

// Spelled out as ranges so that the answer does not depend on the locale.
bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::expected<void, std::string> VariantName::check(std::string_view text)
{
    // The empty test comes first because `front()` on an empty view is undefined. A leading `_` or
    // `-` fails here, though both may follow later.
    bool valid = !text.empty() && text.size() <= max_bytes && is_ascii_alnum(text.front());
    for (std::size_t i = 1; valid && i < text.size(); ++i) {
        valid = is_ascii_alnum(text[i]) || text[i] == '_' || text[i] == '-';
    }
    if (!valid) {
        return std::unexpected("invalid harness variant name `" + std::string(text) +
                               "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
    }
    return {};
}

std::expected<VariantName, std::string> VariantName::parse(std::string_view text)
{
    if (auto checked = check(text); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return VariantName(std::string(text));
}

}  // namespace tavrin_core::domain::config
