#pragma once

#include <cstddef>
#include <vector>

#include "json/source.hpp"

namespace platform::json {

// What a ValueSource reads from.
//  parsed:   a parsed value; a list with elements left over is refused with
//            "invalid length L, expected fewer elements in array".
//  buffered: content held back by read_buffered(), whose objects may repeat
//            a name; left-over elements are refused with "invalid length L,
//            expected N elements in sequence", and a value taken whole has
//            its repeats merged (first place, last value).
enum class Origin { parsed, buffered };

// Reads from a value, moving strings and values out of it (the value is
// left in a valid but unspecified state). Errors carry no position.
class ValueSource final : public Source {
 public:
  explicit ValueSource(Value& root, Origin origin = Origin::parsed) : current_(&root), origin_(origin) {}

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
  Error locate(Error error) const override { return error; }

 private:
  struct Frame {
    Value* container;
    std::size_t next;
  };

  Value& take();

  Value* current_;
  Origin origin_;
  std::vector<Frame> frames_;
};

}  // namespace platform::json
