#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::events {

// Where an action's timings came from: the harness's own measure, or the
// moments its output lines were read.
enum class TimingSource {
    provider_measured,
    stdout_observed,
};

// The one word in which `value` is written.
std::string_view word(TimingSource value);

// Appends the word of `value` as a JSON string.
void serialize(TimingSource value, std::string& out);

// Reads a TimingSource from its word or from a single-member object naming it
// with null; fails with the unknown-variant, invalid-value or invalid-type
// error.
std::expected<TimingSource, platform::json::Error> deserialize_timing_source(Json value);

// The same, as a reader of the shared JSON reading framework.
std::expected<TimingSource, platform::json::Error> read_timing_source(platform::json::Source& in);

}  // namespace tavrin_core::domain::events
