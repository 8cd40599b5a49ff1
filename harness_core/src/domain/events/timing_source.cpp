#include "domain/events/timing_source.hpp"

#include <array>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::events {

namespace {
constexpr std::array<std::string_view, 2> words{
    "provider_measured", "stdout_observed"};
}  // namespace

std::string_view word(TimingSource value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(TimingSource value, std::string& out) {
    append_json_string(out, word(value));
}

std::expected<TimingSource, ReadError> deserialize_timing_source(const Json& value) {
    auto index = read_variant(value, words);
    if (!index) {
        return std::unexpected(index.error());
    }
    return static_cast<TimingSource>(*index);
}

}  // namespace tavrin_core::domain::events
