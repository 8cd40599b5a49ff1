#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/depth_limit.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace platform::json {

// Parses one JSON text (whitespace, one value, whitespace) into a value.
// Fails with the reader's message and position: "EOF while parsing a value",
// "trailing characters", "recursion limit exceeded" (at 128 nested
// containers), "invalid unicode code point" (bytes that are not UTF-8), ...
std::expected<Value, Error> parse(std::string_view text);

// The same with another nesting limit: containers nested `depth_limit` deep
// are refused.
std::expected<Value, Error> parse(std::string_view text, std::size_t depth_limit);

// `text` with each escape sequence a JSON string may hold (`\n`, `\"`,
// `\u00e9`, a surrogate pair `\ud83d\ude00`) replaced by what it stands
// for, wherever it stands; a backslash that begins no well-formed escape,
// and everything else, is kept as written. For matching words in text that
// may be written JSON, without parsing it.
std::string resolve_escapes(std::string_view text);

}  // namespace platform::json
