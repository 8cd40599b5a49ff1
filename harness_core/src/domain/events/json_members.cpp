/*
 * Lookups in JSON values that treat a wrong kind the same as a missing member, so callers can
 * probe unknown lines without checks or exceptions. They all build on member(), and the pointers
 * and references they return point into the given value, which must outlive them unchanged.
 */
#include "domain/events/json_members.hpp"

#include <cstdint>
#include <limits>

namespace tavrin_core::domain::events {

const Json* member(const Json& value, std::string_view name) {
    if (!value.is_object()) {
        return nullptr;
    }
    // ordered_json's find compares keys one by one; objects from harness lines
    // are small, so this stays cheap.
    for (const auto& entry : value.get_ref<const Json::object_t&>()) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

// A step that meets a non-object ends the walk with nullptr; an empty path gives `value` itself.
const Json* member_path(const Json& value, std::initializer_list<std::string_view> names) {
    const Json* at = &value;
    for (std::string_view name : names) {
        at = member(*at, name);
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

const std::string* string_member(const Json& value, std::string_view name) {
    const Json* found = member(value, name);
    if (found == nullptr || !found->is_string()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

// The shared static null gives the reference something lasting to bind to when the member is
// missing.
const Json& member_or_null(const Json& value, std::string_view name) {
    static const Json null;
    const Json* found = member(value, name);
    return found == nullptr ? null : *found;
}

std::optional<std::string> string_text(const Json& value, std::string_view name) {
    const std::string* text = string_member(value, name);
    return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

bool member_equals(const Json& value, std::string_view name, std::string_view expected) {
    const std::string* text = string_member(value, name);
    return text != nullptr && *text == expected;
}

// Non-negative integers may be stored as unsigned, so those are checked by range:
// 9223372036854775807 passes, 9223372036854775808 does not. A float such as 1.0 is refused even
// though its value is whole.
bool is_i64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return true;
    }
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace tavrin_core::domain::events
