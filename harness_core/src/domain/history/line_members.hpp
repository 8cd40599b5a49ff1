#pragma once

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace tavrin_core::domain::history {

// History lines are written member by member into one compact object; every
// member after the first starts with a comma.

// Appends `,"name":`.
inline void member_name(std::string& out, std::string_view name)
{
    out += ",\"";
    out += name;
    out += "\":";
}

// Appends `,"name":` and `value` as a JSON string.
inline void text_member(std::string& out, std::string_view name, std::string_view value)
{
    member_name(out, name);
    platform::json::append_string(out, value);
}

}  // namespace tavrin_core::domain::history
