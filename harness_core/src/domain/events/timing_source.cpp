/*
 * Converts TimingSource to and from its word; writing indexes the same table that reading
 * searches, so a word changed there changes in both directions.
 */
#include "domain/events/timing_source.hpp"

#include <array>

#include "json/enumeration.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

namespace {
// Must keep the order and count of the TimingSource enumerators, since word() uses the
// enumerator's value as index without a check.
constexpr std::array<std::string_view, 2> words{
    "provider_measured", "stdout_observed"};
}  // namespace

std::string_view word(TimingSource value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(TimingSource value, std::string& out) {
    platform::json::append_string(out, word(value));
}

std::expected<TimingSource, platform::json::Error> read_timing_source(platform::json::Source& in) {
    return platform::json::read_enum<TimingSource, words>(in);
}

std::expected<TimingSource, platform::json::Error> deserialize_timing_source(Json value) {
    return platform::json::from_value(std::move(value), &read_timing_source);
}

}  // namespace tavrin_core::domain::events
