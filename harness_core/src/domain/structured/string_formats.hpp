#pragma once

#include <optional>
#include <string_view>

namespace tavrin_core::domain::structured {

// Why the string `text` is not a `format` ("String should be a valid date");
// nothing when it is, or when `format` is not one that is checked. Checked
// are "date", "time" and "date-time" (RFC 3339), in time linear in the text.
std::optional<std::string_view> format_violation(std::string_view format, std::string_view text);

}  // namespace tavrin_core::domain::structured
