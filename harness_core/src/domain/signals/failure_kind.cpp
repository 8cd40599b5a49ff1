/*
 * Converts failure kinds to and from their JSON words. One table serves both directions, so a word
 * that is written is also the one looked for on reading.
 */
#include "domain/signals/failure_kind.hpp"

#include <array>

#include "json/enumeration.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::signals {

namespace {
// The order must follow the enumerators, since the numeric value is the index: quota is 3 and
// picks the fourth word. A new enumerator needs its word here and a larger array size, or the
// lookup would run past the end.
constexpr std::array<std::string_view, 10> words{
    "auth", "rate_limit", "model_not_found", "quota", "session_not_found", "tool_deferred",
    "untrusted_directory", "input_too_large", "model_mismatch", "server_overloaded"};
}  // namespace

std::string_view word(FailureKind value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(FailureKind value, std::string& out) {
    platform::json::append_string(out, word(value));
}

std::expected<FailureKind, platform::json::Error> read_failure_kind(platform::json::Source& in) {
    return platform::json::read_enum<FailureKind, words>(in);
}

std::expected<FailureKind, platform::json::Error> deserialize_failure_kind(Json value) {
    return platform::json::from_value(std::move(value), &read_failure_kind);
}

}  // namespace tavrin_core::domain::signals
