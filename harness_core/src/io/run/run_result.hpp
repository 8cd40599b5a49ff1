#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/action_event.hpp"
#include "domain/events/json_value.hpp"
#include "domain/events/status.hpp"
#include "domain/history/run_work.hpp"
#include "domain/signals/failure_kind.hpp"
#include "domain/usage/millis.hpp"
#include "domain/usage/usage.hpp"
#include "io/run/execution_telemetry.hpp"

namespace tavrin_core::domain::harness {
struct HarnessDescriptor;
}
namespace tavrin_core::domain::structured {
struct CompiledSchema;
}
namespace tavrin_core::io::runner {
struct ProcessRun;
struct OutputFindings;
}

namespace tavrin_core::io::run {

// The result of one harness within a run, in the member order of the run
// report.
struct RunResult {
    std::string harness{};  // the registry id
    std::optional<std::string> variant{};
    std::string harness_id{};  // the harness identity text
    std::string bin{};         // the executable launched, or that would have been
    bool available = false;    // whether that executable was found
    domain::events::Status status = domain::events::Status::ok;
    std::optional<std::string> prompt{};
    std::optional<std::string> model{};
    std::optional<std::string> observed_model{};
    std::optional<std::int32_t> exit_code{};
    // The signal that ended the harness, when this process saw it end; a
    // report carries only `exit_code` (128 + the signal), so this member is
    // neither written nor read.
    std::optional<int> signal{};
    std::optional<domain::usage::Millis> duration_ms{};
    std::optional<ExecutionTelemetry> telemetry{};
    std::vector<std::string> command{};  // one element per argument
    domain::config::OutputFormat output_format = domain::config::OutputFormat::text;
    std::optional<std::string> text{};
    std::optional<std::string> text_source{};
    domain::usage::Usage usage{};
    std::optional<std::string> usage_source{};
    std::optional<std::string> session_id{};
    std::optional<std::vector<domain::events::ActionEvent>> events{};
    std::optional<std::string> events_source{};
    std::optional<Json> structured{};
    std::optional<bool> schema_valid{};
    std::optional<std::uint32_t> schema_attempts{};
    std::optional<std::string> schema_error{};
    std::optional<domain::signals::FailureKind> failure_kind{};
    std::optional<domain::history::RunWork> work{};
    std::optional<std::string> failure_kind_source{};  // "stdout" or "stderr"
    std::string stdout_text{};                        // written as `stdout`
    std::string stderr_text{};                        // written as `stderr`
    std::optional<std::string> error{};

    bool operator==(const RunResult&) const = default;

    // True when the result shows no work: no tool call or result among its
    // events, no positive token count or cost, and (only for an overloaded
    // server) no non-empty answer text.
    bool shows_no_work() const;

    // The result of a harness that was only planned: status `planned`,
    // nothing captured, every optional member absent.
    static RunResult new_unrun(std::string harness_id, std::string bin, bool available,
                               std::vector<std::string> command,
                               domain::config::OutputFormat output_format,
                               std::optional<std::string> prompt, std::optional<std::string> model);

    // The result of one finished launch of `descriptor`'s harness: the
    // answer, usage, session id, events, timing, failure kind and error text
    // its output shows. The output is parsed once for all of them. With a
    // `schema`, the answer is validated and `attempts` reported. Never fails.
    static RunResult from_output(const domain::harness::HarnessDescriptor& descriptor,
                                 std::string bin, std::vector<std::string> command,
                                 domain::config::OutputFormat output_format,
                                 const runner::ProcessRun& run,
                                 const domain::structured::CompiledSchema* schema,
                                 std::uint32_t attempts, std::optional<std::string> prompt,
                                 std::optional<std::string> model);

    // The same for a launch handed over, whose captured texts move into the
    // result; `read`, when given, is what an `OutputReading` of this very
    // launch found (it read the lines as they came), so the output is not
    // read again: the result takes its contents.
    static RunResult from_output(const domain::harness::HarnessDescriptor& descriptor,
                                 std::string bin, std::vector<std::string> command,
                                 domain::config::OutputFormat output_format,
                                 runner::ProcessRun&& run,
                                 const domain::structured::CompiledSchema* schema,
                                 std::uint32_t attempts, std::optional<std::string> prompt,
                                 std::optional<std::string> model, runner::OutputFindings* read = nullptr);

    // Closes the result: drops a failure kind (other than a deferred tool)
    // that a clean exit with visible work contradicts, then records for a
    // failed run whether it did any work. Applying it twice changes nothing.
    static RunResult finalize(RunResult result);
};

}  // namespace tavrin_core::io::run
