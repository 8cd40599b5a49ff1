#include "domain/signals/failure_kind.hpp"

#include <array>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::signals {

namespace {
constexpr std::array<std::string_view, 10> words{
    "auth", "rate_limit", "model_not_found", "quota", "session_not_found", "tool_deferred",
    "untrusted_directory", "input_too_large", "model_mismatch", "server_overloaded"};
}  // namespace

std::string_view word(FailureKind value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(FailureKind value, std::string& out) {
    events::append_json_string(out, word(value));
}

std::expected<FailureKind, events::ReadError> deserialize_failure_kind(const Json& value) {
    auto index = events::read_variant(value, words);
    if (!index) {
        return std::unexpected(index.error());
    }
    return static_cast<FailureKind>(*index);
}

}  // namespace tavrin_core::domain::signals
