#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "domain/events/read_error.hpp"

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

// Reads a TimingSource from its word or from a single-member object naming it;
// fails with the unknown-variant, invalid-value or invalid-type error.
std::expected<TimingSource, ReadError> deserialize_timing_source(const Json& value);

}  // namespace tavrin_core::domain::events
