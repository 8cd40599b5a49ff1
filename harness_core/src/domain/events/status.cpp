/*
 * Converts Status to and from its word, with one table serving both directions so that written and
 * read words cannot drift apart.
 */
#include "domain/events/status.hpp"

#include <array>

#include "json/enumeration.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

namespace {
// Indexed by the enumerator's value, so the order must follow Status: spawn_error is 4 and
// words[4] is "spawn-error".
constexpr std::array<std::string_view, 7> words{
    "ok", "nonzero", "timeout", "cancelled", "spawn-error", "skipped", "planned"};
}  // namespace

std::string_view word(Status value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(Status value, std::string& out) {
    platform::json::append_string(out, word(value));
}

std::expected<Status, platform::json::Error> read_status(platform::json::Source& in) {
    return platform::json::read_enum<Status, words>(in);
}

std::expected<Status, platform::json::Error> deserialize_status(Json value) {
    return platform::json::from_value(std::move(value), &read_status);
}

}  // namespace tavrin_core::domain::events
