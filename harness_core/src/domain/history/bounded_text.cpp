/*
 * Keeps error text within one character limit on both the writing and the reading side. Writing
 * repairs the text by trimming and shortening it, while reading refuses text outside the limit
 * instead of changing it.
 */
#include "domain/history/bounded_text.hpp"

#include "json/readers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::history {

std::optional<std::string> bounded_error_text(std::string_view text)
{
    const std::string_view trimmed = platform::text::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return platform::text::truncate_with_ellipsis(trimmed, max_error_chars);
}

std::expected<std::string, platform::json::Error> read_bounded_text(platform::json::Source& in)
{
    auto text = platform::json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // The limit counts Unicode scalars, not bytes, so 2048 two-byte characters pass although they
    // take 4096 bytes.
    const std::size_t chars = platform::text::count_scalars(*text);
    if (chars == 0 || chars > max_error_chars) {
        return std::unexpected(in.locate(platform::json::Error(
            "must be non-empty and at most " + std::to_string(max_error_chars) + " characters")));
    }
    return std::move(*text);
}

}  // namespace tavrin_core::domain::history
