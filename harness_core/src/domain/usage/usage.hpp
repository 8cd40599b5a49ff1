#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::usage {

// The token usage and cost a harness reported; an absent member was not
// reported, which is not the same as zero.
struct Usage {
    std::optional<std::uint64_t> input_tokens{};
    std::optional<std::uint64_t> output_tokens{};
    std::optional<std::uint64_t> cache_read_tokens{};
    std::optional<std::uint64_t> cache_write_tokens{};
    std::optional<double> cost_usd{};

    bool operator==(const Usage&) const = default;

    // True when no member is present.
    bool is_empty() const;

    // Appends all five members as one compact JSON object; absent ones, and a
    // cost that is not finite, as null.
    void serialize(std::string& out) const;

    // Reads a usage from an object (unknown members skipped, none required)
    // or from the array of its five members; any other JSON kind fails with
    // "invalid type: …, expected struct Usage".
    static std::expected<Usage, platform::json::Error> deserialize(Json value);

    // The same, as a reader of the shared JSON reading framework.
    static std::expected<Usage, platform::json::Error> read(platform::json::Source& in);
};

}  // namespace tavrin_core::domain::usage
