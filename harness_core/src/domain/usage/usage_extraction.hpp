#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "domain/usage/usage.hpp"

namespace tavrin_core::domain::usage {

// A usage found in harness output and how: "json" (one line carried it
// whole) or "json:summed-steps" (added up over step-finish lines).
struct ExtractedUsage {
    Usage usage;
    std::string source;

    bool operator==(const ExtractedUsage&) const = default;
};

// The usage one line reports: token counts from its `usage` object, the cost
// from the line itself; nullopt when no member is present.
std::optional<ExtractedUsage> usage_from_value(const Json& value);

// The usage of a whole standard-output capture: the last line that reports
// one, else the sum over step-finish lines; nullopt when there is none.
std::optional<ExtractedUsage> usage_from_output(std::string_view capture);

// As `usage_from_output`, over the values already read from the capture.
std::optional<ExtractedUsage> usage_from_values(std::span<const Json> values);

// `usage_from_values` gathered one value at a time, in capture order, so
// that no value need be kept.
class UsageScan {
public:
    void add(const Json& value);
    // The same, with what `usage_from_value` gives for `value`.
    void add(const Json& value, std::optional<ExtractedUsage> reported);
    std::optional<ExtractedUsage> result() const;

private:
    std::optional<ExtractedUsage> last_;  // the latest value that reported usage
    Usage steps_;                         // the step-finish lines added up
};

}  // namespace tavrin_core::domain::usage
