#pragma once

#include <expected>
#include <utility>

#include "json/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/value_source.hpp"

namespace quorvel::report {

// Builds a tagged record's variant from what was held back while its tag was
// sought: the other members of an object (a name the text repeated is kept
// twice and refused as "duplicate field `x`"), or the elements after the tag
// (surplus refused as "invalid length N, expected M elements in sequence"
// once the variant's members are read). Refusals carry no position: the text
// has been read by then.
template <class Result, class Fields>
std::expected<Result, platform::json::Error> read_held(const platform::json::Record<Fields>& record,
                                                       platform::json::Value content)
{
    const bool as_members = content.is_object();
    platform::json::ValueSource in(content, platform::json::Origin::buffered);
    Fields fields{};
    auto read = as_members ? record.read_object(in, fields) : record.read_array(in, fields);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return Result{std::move(fields)};
}

}  // namespace quorvel::report
