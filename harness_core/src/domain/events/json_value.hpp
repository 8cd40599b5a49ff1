#pragma once

#include <nlohmann/json.hpp>

namespace tavrin_core {

// Every JSON value the core reads or builds: objects keep their members in
// document order, and a repeated member keeps its first place with its last
// value.
using Json = nlohmann::ordered_json;

}  // namespace tavrin_core
