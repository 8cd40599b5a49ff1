#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/usage/usage.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::usage::Usage;

// Reads token usage from an object (every member optional, none required) or
// from the array of its five members, each present and possibly null. Counts
// are u64, `cost_usd` any number. Fails with the member's refusal, "invalid
// length N, expected struct Usage with 5 elements" or "invalid type: …,
// expected struct Usage".
std::expected<Usage, platform::json::Error> read_usage(platform::json::Source& in);

// Timing and identity members of a result object that the result record
// itself does not declare; the provider reads the chosen result a second
// time for them. Every member is optional, also at the end of the array form.
struct Supplemental {
    std::optional<std::uint64_t> model_ms{};
    std::optional<std::uint64_t> tool_ms{};
    std::optional<std::uint64_t> time_to_first_token_ms{};
    std::optional<std::string> started_at{};  // as written, not checked
    std::optional<std::string> finished_at{};
    std::optional<std::string> history_id{};

    bool operator==(const Supplemental&) const = default;
};

// Reads the six supplemental members of a result object (or array). Fails
// with the member's refusal or "invalid type: …, expected struct
// Supplemental"; callers treat a failure as all six absent.
std::expected<Supplemental, platform::json::Error> read_supplemental(platform::json::Source& in);
std::expected<Supplemental, platform::json::Error> supplemental_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
