#pragma once

#include <string_view>
#include <vector>

namespace platform::text {

// True when `c` has the Unicode White_Space property (U+00A0 and U+3000
// included, unlike `isspace`).
bool is_white_space(char32_t c);

// `text` without the White_Space characters at both ends; inner ones stay.
// Bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// `text` without the White_Space characters at its start.
std::string_view trim_start_white_space(std::string_view text);

// `text` without the White_Space characters at its end.
std::string_view trim_end_white_space(std::string_view text);

// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// The words of `text`: the non-empty runs between White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace platform::text
