#pragma once

#include <expected>
#include <utility>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/readers.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// A reader over the shared JSON source for a record whose own reader takes a
// parsed value (`Deserialize(Json)` giving an expected with a JSON error);
// its refusal keeps its text.
template <auto Deserialize>
auto read_through_value(platform::json::Source& in)
    -> std::expected<typename decltype(Deserialize(std::declval<const Json&>()))::value_type, platform::json::Error>
{
    auto value = platform::json::read_any(in);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto read = Deserialize(std::move(*value));
    if (!read) {
        return std::unexpected(in.locate(std::move(read.error())));
    }
    return std::move(*read);
}

}  // namespace tavrin_core::domain::history
