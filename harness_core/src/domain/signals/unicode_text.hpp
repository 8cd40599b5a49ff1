#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::domain::signals {

// `text` with the full Unicode lower-case mapping applied; ill-formed UTF-8
// reads as U+FFFD.
std::string lower_case(std::string_view text);

// True for a Unicode letter (general category L) or numeric character.
bool is_alphanumeric(char32_t c);

// True for a character that is part of the word it stands in without being
// a letter or digit: a combining mark (general category M), as the vowel
// sign of "की", or a format character (Cf), as the ZERO WIDTH NON-JOINER
// and JOINER inside Persian and Indic words or a soft hyphen. False for
// ZERO WIDTH SPACE, a format character that marks a break between words.
bool is_word_extender(char32_t c);

}  // namespace tavrin_core::domain::signals
