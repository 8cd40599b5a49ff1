#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The small shapes every console text of a run is built from. Widths and
// limits count characters (Unicode scalar values), not bytes.
namespace quorvel::console {

// A header line: "── {text} " followed by "─" up to 64 characters, and never
// fewer than two dashes after a long text. The text is sanitized and its
// line feeds become blanks.
std::string rule(std::string_view text);

// `text` with `prefix` before its first line; each further line indented by
// the prefix's width, an empty line left empty. The empty text gives the
// prefix without its trailing white space. Does not sanitize.
std::string prefixed(std::string_view prefix, std::string_view text);

// One line standing for a whole text: its first non-blank line, sanitized
// and trimmed, cut to 120 characters with "…", then " (+N line[s])" for the
// further non-blank lines. The empty text when every line is blank.
std::string line_summary(std::string_view text);

// "999ms", "59s", "1m01s", "1h00m".
std::string duration(std::uint64_t millis);

}  // namespace quorvel::console
