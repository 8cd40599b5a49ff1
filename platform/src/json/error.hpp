#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::json {

// Where reading stopped in a text: the line counted from 1, the column in
// bytes within that line.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A refused JSON text or value. The message is the exact specified text; a
// position is present only when the error was raised while reading text.
class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  // The message, followed by " at line L column C" when positioned.
  std::string text() const;

  // The same error placed at `position`, unless it already has one.
  Error located(Position position) &&;

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace platform::json
