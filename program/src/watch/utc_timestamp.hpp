#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::watch {

// Milliseconds from 1970-01-01T00:00:00Z to an instant written
// "Y-M-DTh:m:s[.fff]Z" (each number may carry a sign; the parts are not
// range-checked, and parts after the third of the date or time are
// ignored). Absent when a part is missing or not an integer, or when the
// count does not fit in 64 bits.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace quorvel::watch
