#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::domain::structured {

// `reference` resolved against `base` by the RFC 3986 rules (section 5.2),
// dot segments removed. An empty `base` stands for "no base": a relative
// reference then stays relative, with its dot segments removed.
std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// A URI split at its first "#": the part before it, and the fragment (absent
// when there is no "#"; present and empty for a trailing "#").
struct UriParts {
    std::string document;
    std::optional<std::string> fragment;
};
UriParts split_fragment(std::string_view uri);

// `text` with each "%XX" (two hex digits) replaced by its byte; any other "%"
// is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace tavrin_core::domain::structured
