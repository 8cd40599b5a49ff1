/*
 * Turns the words in the program's own records into enumeration values. Each reader hands one name
 * table to the shared enumeration reader, and the position of the matched word becomes the value,
 * so a table and its enumeration have to change together. The two content readers reuse the tables
 * of their plain counterparts and differ only in the empty object they also let through.
 */
#include "report/readers/record_enumerations.hpp"

#include <array>
#include <string_view>

#include "json/enumeration.hpp"

namespace quorvel::report {

namespace json = platform::json;

namespace {

// Each list is in declaration order, which is also the order of the values
// of the enumeration it names: the index read is the value.
constexpr std::array<std::string_view, 3> role_names{"user", "assistant", "system"};
constexpr std::array<std::string_view, 2> judge_kind_names{"boolean", "numeric"};
// `no_instruction` stands at index 2, so it reads as the Decision whose value is 2. A word
// inserted ahead of it here alone would shift the later decisions without a compile error.
constexpr std::array<std::string_view, 5> decision_names{"done", "continue", "no_instruction", "unparseable",
                                                         "error"};
constexpr std::array<std::string_view, 2> telemetry_role_names{"agent", "judge"};
constexpr std::array<std::string_view, 10> provider_error_kind_names{
    "auth", "rate_limit", "model_not_found", "quota", "overloaded",
    "timeout", "cancelled", "spawn", "protocol", "other"};

}  // namespace

std::expected<Role, json::Error> read_role(json::Source& in)
{
    return json::read_enum<Role, role_names>(in);
}

std::expected<JudgeKind, json::Error> read_judge_kind(json::Source& in)
{
    return json::read_enum<JudgeKind, judge_kind_names>(in);
}

std::expected<Decision, json::Error> read_decision(json::Source& in)
{
    return json::read_enum<Decision, decision_names>(in);
}

std::expected<TelemetryRole, json::Error> read_telemetry_role(json::Source& in)
{
    return json::read_enum<TelemetryRole, telemetry_role_names>(in);
}

std::expected<provider::ProviderErrorKind, json::Error> read_provider_error_kind(json::Source& in)
{
    return json::read_enum<provider::ProviderErrorKind, provider_error_kind_names>(in);
}

std::expected<Role, json::Error> read_role_content(json::Source& in)
{
    // Accepts {"assistant": {}} as well as {"assistant": null}; both give the Role at index 1.
    return json::read_enum<Role, role_names, json::UnitValue::null_or_empty_object>(in);
}

std::expected<Decision, json::Error> read_decision_content(json::Source& in)
{
    return json::read_enum<Decision, decision_names, json::UnitValue::null_or_empty_object>(in);
}

}  // namespace quorvel::report
