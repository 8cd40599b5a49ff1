#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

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

// Reads a Status from its word or from a single-member object naming it
// with null; fails with the unknown-variant, invalid-value or invalid-type
// error.
std::expected<Status, platform::json::Error> deserialize_status(Json value);

// The same, as a reader of the shared JSON reading framework.
std::expected<Status, platform::json::Error> read_status(platform::json::Source& in);

}  // namespace tavrin_core::domain::events
