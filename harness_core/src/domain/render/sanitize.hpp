#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::domain::render {

// `text` safe for a terminal: every control character but the line feed
// (below U+0020, and U+007F to U+009F) becomes a space, and bytes that are
// not UTF-8 become U+FFFD, so no outside text can steer the console. For
// text shown as content (a reply, a tool event), which keeps every other
// character.
std::string sanitize(std::string_view text);

// Appends the sanitized `text` to `out`.
void sanitize_into(std::string_view text, std::string& out);

// Whether `scalar` would reorder the text around it or begin a new line
// where the terminal does not expect one: the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) and the line
// and paragraph separators (U+2028, U+2029).
bool steers_layout(char32_t scalar);

// What becomes of the line feeds of quoted text.
enum class LineFeeds { keep, to_spaces };

// `text` safe to quote inside a line of the program's own, such as an error
// line or a warning: as `sanitize`, and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) and the line
// and paragraph separators (U+2028, U+2029) become spaces too, so that
// outside text can neither reorder the words around it nor break its line;
// with LineFeeds::to_spaces, so do line feeds.
std::string sanitize_quoted(std::string_view text, LineFeeds line_feeds);

}  // namespace tavrin_core::domain::render
