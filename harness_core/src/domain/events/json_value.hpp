#pragma once

#include "json/value.hpp"

namespace tavrin_core {

// Every JSON value the core reads or builds: the platform's value, whose
// objects keep their members in document order.
using Json = platform::json::Value;

}  // namespace tavrin_core
