/*
 * Finds the session id in harness output by trying three member names in a fixed order on each
 * JSON value, and the first value that yields an id wins. A separate check decides whether an id
 * is fit for reuse; the search does not apply it.
 */
#include "domain/events/session_id.hpp"

#include <vector>

#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"

namespace tavrin_core::domain::events {

std::optional<std::string> session_id_in(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    for (std::string_view name : {"session_id", "sessionID", "thread_id"}) {
        const Json* id = member(value, name);
        if (id == nullptr) {
            continue;
        }
        if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
            return id->get<std::string>();
        }
        // The first name present settles the matter even when its value is unusable:
        // {"session_id": "", "thread_id": "t1"} gives nullopt.
        break;
    }
    return std::nullopt;
}

std::optional<std::string> first_session_id(std::span<const Json> values) {
    for (const Json& value : values) {
        if (auto id = session_id_in(value)) {
            return id;
        }
    }
    return std::nullopt;
}

std::optional<std::string> session_id_from_output(std::string_view stdout_text) {
    std::vector<Json> values = parse_json_lines(stdout_text);
    return first_session_id(values);
}

bool is_reusable_session_id(std::string_view id) {
    if (id.empty() || id.size() > 256 || id.front() == '-') {
        return false;
    }
    for (char c : id) {
        // Plain ASCII ranges keep the test independent of the locale and reject non-ASCII bytes.
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == ':' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrin_core::domain::events
