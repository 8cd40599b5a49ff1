#include "tavrin/report/enumerations.hpp"

#include <array>
#include <string_view>

#include "json/enumeration.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;

namespace {

// Each list is in declaration order, which is also the order of the values
// of the enumeration it names: the index read is the value.
constexpr std::array<std::string_view, 7> status_names{"ok",          "nonzero", "timeout", "cancelled",
                                                       "spawn-error", "skipped", "planned"};
constexpr std::array<std::string_view, 3> output_format_names{"text", "json", "stream-json"};
constexpr std::array<std::string_view, 2> run_work_names{"done", "none"};
constexpr std::array<std::string_view, 10> failure_kind_names{
    "auth",           "rate_limit",          "model_not_found", "quota",          "session_not_found",
    "tool_deferred",  "untrusted_directory", "input_too_large", "model_mismatch", "server_overloaded"};

}  // namespace

std::expected<Status, json::Error> read_status(json::Source& in)
{
    return json::read_enum<Status, status_names>(in);
}

std::expected<OutputFormat, json::Error> read_output_format(json::Source& in)
{
    return json::read_enum<OutputFormat, output_format_names>(in);
}

std::expected<RunWork, json::Error> read_run_work(json::Source& in)
{
    return json::read_enum<RunWork, run_work_names>(in);
}

std::expected<FailureKind, json::Error> read_failure_kind(json::Source& in)
{
    return json::read_enum<FailureKind, failure_kind_names>(in);
}

}  // namespace quorvel::tavrin::report
