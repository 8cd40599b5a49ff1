#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::domain::signals {

// `text` with the full Unicode lower-case mapping applied; ill-formed UTF-8
// reads as U+FFFD.
std::string lower_case(std::string_view text);

// True for a Unicode letter (general category L) or numeric character.
bool is_alphanumeric(char32_t c);

// True for a combining mark (general category M: Mn, Mc, Me), which
// belongs to the character before it, as the vowel sign of "की".
bool is_combining_mark(char32_t c);

}  // namespace tavrin_core::domain::signals
