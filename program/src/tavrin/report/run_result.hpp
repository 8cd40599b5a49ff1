#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "tavrin/report/action_event.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "tavrin/report/usage.hpp"

namespace quorvel::tavrin::report {

// One harness's result inside a run report, members in the order of the
// array form. Ten are required; the rest are none when absent or null.
struct RunResult {
    std::string harness{};  // registry id
    std::optional<std::string> variant{};
    std::string harness_id{};  // `harness`, or `harness:variant`; not checked
    std::string bin{};
    bool available = false;
    Status status = Status::ok;
    std::optional<std::string> prompt{};
    std::optional<std::string> model{};
    std::optional<std::string> observed_model{};
    std::optional<std::int32_t> exit_code{};
    std::optional<Millis> duration_ms{};
    std::optional<ExecutionTelemetry> telemetry{};
    std::vector<std::string> command{};
    OutputFormat output_format = OutputFormat::text;
    std::optional<std::string> text{};
    std::optional<std::string> text_source{};
    Usage usage{};
    std::optional<std::string> usage_source{};
    std::optional<std::string> session_id{};
    std::optional<std::vector<ActionEvent>> events{};  // an empty list is not none
    std::optional<std::string> events_source{};
    std::optional<platform::json::Value> structured{};  // never JSON null
    std::optional<bool> schema_valid{};
    std::optional<std::uint32_t> schema_attempts{};
    std::optional<std::string> schema_error{};
    std::optional<FailureKind> failure_kind{};
    std::optional<RunWork> work{};
    std::optional<std::string> failure_kind_source{};
    std::string stdout_text{};  // written as `stdout`
    std::string stderr_text{};  // written as `stderr`
    std::optional<std::string> error{};

    bool operator==(const RunResult&) const = default;
};

// Reads a result from an object or from the array of its 31 members, where
// only `telemetry` and `work` may be missing (as none). Fails with the
// first refusal met: a member's own, "duplicate field `x`", then "missing
// field `x`" for the first absent required member; "invalid length N,
// expected struct RunResult with 31 elements", "invalid length N, expected
// fewer elements in array"; "invalid type: …, expected struct RunResult".
std::expected<RunResult, platform::json::Error> read_run_result(platform::json::Source& in);
std::expected<RunResult, platform::json::Error> run_result_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
