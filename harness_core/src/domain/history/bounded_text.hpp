#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// The most characters a run record's `error` holds.
inline constexpr std::size_t max_error_chars = 2048;

// `text` trimmed of white space; absent when nothing is left; longer than
// 2048 characters, its first 2047 and "…".
std::optional<std::string> bounded_error_text(std::string_view text);

// Reads a JSON string of 1 to 2048 characters, untrimmed; fails with "must be
// non-empty and at most 2048 characters", or with the type error.
std::expected<std::string, platform::json::Error> read_bounded_text(platform::json::Source& in);

}  // namespace tavrin_core::domain::history
