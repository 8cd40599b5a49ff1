#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace platform::json {

// An internally tagged record as first read: the tag's text, and the rest
// held back for the variant's own reader, a repeated name included: an
// object of the other members in the order written, or the list of the
// elements after the tag. Read the content through
// ValueSource(content, Origin::buffered).
struct Tagged {
  std::string tag;
  Value content;
};

// Reads an object whose member `tag_name`, wherever it stands, names the
// variant, or an array whose first element does. Refusals: "invalid type:
// {found}, expected {expected}" for any other value; "invalid type: {found},
// expected variant identifier" for a tag that is no string; "duplicate field
// `{tag_name}`" for a second tag, before its value; "missing field
// `{tag_name}`" without one (an empty array included). When `variants` is
// not empty the tag must name one of them, checked as soon as it is read:
// "unknown variant `x`, expected ...".
std::expected<Tagged, Error> read_tagged(Source& in, std::string_view tag_name, std::string_view expected,
                                         std::span<const std::string_view> variants = {});

}  // namespace platform::json
