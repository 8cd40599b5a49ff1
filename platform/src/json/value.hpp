#pragma once

#include <nlohmann/json.hpp>

namespace platform::json {

// Any JSON value. Objects keep their members in document order; a name
// repeated in a text keeps its first place and takes its last value. Numbers
// are held as unsigned 64-bit (non-negative integers), signed 64-bit
// (negative integers) or 64-bit float (everything else).
using Value = nlohmann::ordered_json;

}  // namespace platform::json
