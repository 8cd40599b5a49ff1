#pragma once

#include <string>
#include <string_view>

namespace message_bus::transport {

// `text` as a quoted string literal: in double quotes, with `"` and `\`
// escaped, \t \r \n \0 for those characters and \u{hex} for every other
// control character, so that a name holding anything at all shows up
// whole and unambiguous in a message. Bytes that are not UTF-8 show as
// U+FFFD.
std::string string_literal(std::string_view text);

// One character as a character literal: in single quotes, `'` and `\`
// escaped, control characters as in `string_literal`.
std::string char_literal(char32_t c);

}  // namespace message_bus::transport
