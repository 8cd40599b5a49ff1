#include "domain/events/status.hpp"

#include <array>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::events {

namespace {
constexpr std::array<std::string_view, 7> words{
    "ok", "nonzero", "timeout", "cancelled", "spawn-error", "skipped", "planned"};
}  // namespace

std::string_view word(Status value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(Status value, std::string& out) {
    append_json_string(out, word(value));
}

std::expected<Status, ReadError> deserialize_status(const Json& value) {
    auto index = read_variant(value, words);
    if (!index) {
        return std::unexpected(index.error());
    }
    return static_cast<Status>(*index);
}

}  // namespace tavrin_core::domain::events
