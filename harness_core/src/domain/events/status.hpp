#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "domain/events/read_error.hpp"

namespace tavrin_core::domain::events {

// A harness run's outcome; later variants are further from a normal end
// (timeout and after mean the run did not end by itself).
enum class Status {
    ok,
    nonzero,
    timeout,
    cancelled,
    spawn_error,
    skipped,
    planned,
};

// The one word in which `value` is written.
std::string_view word(Status value);

// Appends the word of `value` as a JSON string.
void serialize(Status value, std::string& out);

// Reads a Status from its word or from a single-member object naming it;
// fails with the unknown-variant, invalid-value or invalid-type error.
std::expected<Status, ReadError> deserialize_status(const Json& value);

}  // namespace tavrin_core::domain::events
