/*
 * Runs TextScanner in two ways: parse takes a whole text and fails if finish does, while
 * resolve_escapes starts a fresh scanner after each backslash it reaches and copies the text
 * between.
 */
#include "json/parse.hpp"

#include "json/text_scanner.hpp"

namespace platform::json {

std::expected<Value, Error> parse(std::string_view text) { return parse(text, max_depth); }

std::expected<Value, Error> parse(std::string_view text, std::size_t depth_limit) {
  TextScanner scanner(text, depth_limit);
  Value value;
  if (auto parsed = scanner.parse_value(value, 0); !parsed) return std::unexpected(std::move(parsed.error()));
  if (auto end = scanner.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

std::string resolve_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t slash = text.find('\\'); slash != std::string_view::npos; slash = text.find('\\', at)) {
    out.append(text.substr(at, slash - at));
    TextScanner escape(text.substr(slash + 1));
    // Kept apart from `out`, so a failed escape adds nothing there.
    std::string resolved;
    if (escape.parse_escape(resolved)) {
      out += resolved;
      // Continues past the whole escape: in `\\n` the two backslashes become one, and the n stays
      // a plain letter.
      at = slash + 1 + escape.consumed();
    } else {
      out.push_back('\\');
      at = slash + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace platform::json
