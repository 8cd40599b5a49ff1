#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::domain::render {

// `text` safe for a terminal: every control character but the line feed
// (below U+0020, and U+007F to U+009F) becomes a space, and bytes that are
// not UTF-8 become U+FFFD, so no outside text can steer the console.
std::string sanitize(std::string_view text);

// Appends the sanitized `text` to `out`.
void sanitize_into(std::string_view text, std::string& out);

}  // namespace tavrin_core::domain::render
