/*
 * Appends JSON values, strings and numbers to a caller's string without line breaks or
 * indentation. Invalid UTF-8 in texts is replaced instead of making dump throw, and a NaN or
 * infinite double becomes null, since JSON has no such numbers.
 */
#include "domain/events/compact_json.hpp"

#include <cmath>

namespace tavrin_core::domain::events {

void append_json_string(std::string& out, std::string_view text) {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_compact(std::string& out, const Json& value) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compact_text(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += Json(value).dump();
}

}  // namespace tavrin_core::domain::events
