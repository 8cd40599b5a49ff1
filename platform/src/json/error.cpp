/*
 * Builds refusals and their text; a position, once set, stays, so placing an error again further
 * out keeps the place first recorded.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace platform::json {

Error::Error(std::string message, std::optional<Position> position)
    : message_(std::move(message)), position_(position) {}

std::string Error::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

Error Error::located(Position position) && {
  if (!position_) position_ = position;
  return std::move(*this);
}

}  // namespace platform::json
