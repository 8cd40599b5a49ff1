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

}  // namespace platform::json
