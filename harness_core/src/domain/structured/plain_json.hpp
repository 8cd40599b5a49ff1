#pragma once

#include <nlohmann/json.hpp>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::structured {

// `value` as the plain document type the validator library reads. Member
// order is lost, which does not change what conforms; members are found in
// logarithmic time.
nlohmann::json plain_json(const Json& value);

}  // namespace tavrin_core::domain::structured
