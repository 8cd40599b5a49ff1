#pragma once

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace tavrin_core::domain::events {

// Appends `text` as a JSON string, as every record of the core writes texts.
inline void append_json_string(std::string& out, std::string_view text) {
    platform::json::append_string(out, text);
}

}  // namespace tavrin_core::domain::events
