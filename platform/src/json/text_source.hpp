#pragma once

#include <string>
#include <vector>

#include "json/source.hpp"
#include "json/text_scanner.hpp"

namespace platform::json {

// Reads values straight from a JSON text, one pass, without building a
// document. Containers entered count towards the nesting limit; skipped
// values do not.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : scanner_(text) {}
  // Containers nested `depth_limit` deep are refused with "recursion limit
  // exceeded".
  TextSource(std::string_view text, std::size_t depth_limit) : scanner_(text, depth_limit) {}

  std::expected<Kind, Error> peek() override;
  std::expected<void, Error> read_null() override;
  std::expected<bool, Error> read_bool() override;
  std::expected<Number, Error> read_number() override;
  std::expected<std::string, Error> read_string() override;
  std::expected<Value, Error> read_value() override;
  std::expected<Value, Error> read_buffered() override;
  std::expected<void, Error> skip_value() override;
  std::expected<void, Error> begin_array() override;
  std::expected<bool, Error> next_element() override;
  std::expected<void, Error> end_array() override;
  std::expected<void, Error> begin_object() override;
  std::expected<std::optional<std::string_view>, Error> next_key() override;
  std::expected<void, Error> end_object() override;
  Error invalid_type(std::string_view expected) override;
  Error locate(Error error) const override;

  // After the value: only whitespace may follow ("trailing characters").
  std::expected<void, Error> finish();

 private:
  // Reads the colon left after a key, then peeks the value's first byte.
  std::expected<int, Error> begin_value();

  TextScanner scanner_;
  std::vector<bool> first_;  // per open container: nothing read yet
  bool colon_pending_ = false;
  std::string key_;
};

}  // namespace platform::json
