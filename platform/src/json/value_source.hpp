#pragma once

#include <cstddef>
#include <vector>

#include "json/source.hpp"

namespace platform::json {

// Reads from a parsed value, moving strings and values out of it (the value
// is left in a valid but unspecified state). Errors carry no position.
class ValueSource final : public Source {
 public:
  explicit ValueSource(Value& root) : current_(&root) {}

  std::expected<Kind, Error> peek() override;
  std::expected<void, Error> read_null() override;
  std::expected<bool, Error> read_bool() override;
  std::expected<Number, Error> read_number() override;
  std::expected<std::string, Error> read_string() override;
  std::expected<Value, Error> read_value() override;
  std::expected<void, Error> skip_value() override;
  std::expected<void, Error> begin_array() override;
  std::expected<bool, Error> next_element() override;
  std::expected<void, Error> end_array() override;
  std::expected<void, Error> begin_object() override;
  std::expected<std::optional<std::string_view>, Error> next_key() override;
  std::expected<void, Error> end_object() override;
  Error invalid_type(std::string_view expected) override;
  Error locate(Error error) const override { return error; }

 private:
  struct Frame {
    Value* container;
    std::size_t next;
  };

  Value& take();

  Value* current_;
  std::vector<Frame> frames_;
};

}  // namespace platform::json
