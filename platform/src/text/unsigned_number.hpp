#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace platform::text {

// An unsigned number written as digits of `base` (10 or 16) with an optional
// leading "+"; nothing for an empty text, any other character, or a value
// that does not fit `T`.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10)
{
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace platform::text
