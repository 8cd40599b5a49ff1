#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::signals {

// Why a harness run failed, as classified from its output.
enum class FailureKind {
    auth,
    rate_limit,
    model_not_found,
    quota,
    session_not_found,
    tool_deferred,
    untrusted_directory,
    input_too_large,
    model_mismatch,
    server_overloaded,
};

// The one word in which `value` is written.
std::string_view word(FailureKind value);

// Appends the word of `value` as a JSON string.
void serialize(FailureKind value, std::string& out);

// Reads a FailureKind from its word or from a single-member object naming it
// with null; fails with the unknown-variant, invalid-value or invalid-type
// error.
std::expected<FailureKind, platform::json::Error> deserialize_failure_kind(Json value);

// The same, as a reader of the shared JSON reading framework.
std::expected<FailureKind, platform::json::Error> read_failure_kind(platform::json::Source& in);

}  // namespace tavrin_core::domain::signals
