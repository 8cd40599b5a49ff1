/*
 * Builds the result of one launch, or of a launch that was only planned, from what the child
 * printed and how it ended. Both ways end in finalize. Order matters in the working overload: the
 * answer text is settled first, since the schema check and the failure scan read it, and usage is
 * copied before the cost is estimated from it. The deferral or failure signal is settled before
 * the error text that depends on it. The captured texts move into the result last, because earlier
 * steps still read them.
 */
#include <algorithm>

#include <fmt/format.h>

#include "domain/harness/harness_descriptor.hpp"
#include "domain/signals/failure_signals.hpp"
#include "domain/structured/structured_output.hpp"
#include "io/run/run_result.hpp"
#include "io/runner/output_reading.hpp"
#include "io/runner/process_run.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::config::OutputFormat;
using domain::events::Status;
using domain::signals::FailureKind;

// The launch got as far as running the child.
bool child_ran(Status status)
{
    // A timed-out or cancelled child counts, so the text, usage, session id and events it gave
    // before the cut are kept. A spawn error or a skipped launch does not.
    return status == Status::ok || status == Status::nonzero || status == Status::timeout ||
           status == Status::cancelled;
}

// Narrower than child_ran: a child cut short by a timeout or cancellation is left out, so its
// output is neither checked against the schema nor searched for a failure kind.
bool exited(Status status)
{
    return status == Status::ok || status == Status::nonzero;
}

// US dollars per million tokens of the one model whose usage comes without
// a cost: the tokens read again from the cache cost a tenth.
constexpr std::string_view estimated_harness = "codex";
// Compared exactly, so another spelling of the model, or no model at all, gets no estimate.
constexpr std::string_view estimated_model = "gpt-5-codex";
constexpr double input_per_million = 1.25;
constexpr double cached_input_per_million = 0.125;
constexpr double output_per_million = 10.0;

void estimate_cost(std::string_view harness, const std::optional<std::string>& model,
                   domain::usage::Usage& usage)
{
    // A cost that is already there is never overwritten, and a missing input or output count
    // leaves the cost unset instead of giving a partial sum.
    if (harness != estimated_harness || model != estimated_model || !usage.input_tokens ||
        !usage.output_tokens || usage.cost_usd) {
        return;
    }
    // The cached tokens are taken as part of the input count. The minimum keeps the unsigned
    // subtraction below from wrapping: input 100 with 150 cached gives cached 100 and uncached 0.
    const std::uint64_t cached =
        usage.cache_read_tokens ? std::min(*usage.input_tokens, *usage.cache_read_tokens) : 0;
    const std::uint64_t uncached = *usage.input_tokens - cached;
    usage.cost_usd = (static_cast<double>(uncached) * input_per_million +
                      static_cast<double>(cached) * cached_input_per_million +
                      static_cast<double>(*usage.output_tokens) * output_per_million) /
                     1000000.0;
}

// The execution telemetry of a launch. A harness that marks its turns in
// this output format gets the times it measured when the turn was seen
// whole, or just the start of an attempt that did not end normally; every
// other harness gets the tool time seen on standard output.
std::optional<ExecutionTelemetry> telemetry_of(bool provider_timed, const runner::ProcessRun& run,
                                               const domain::events::TurnTimings& timings, std::uint32_t attempts)
{
    if (!provider_timed) {
        // Tests whether a time was observed, not its size, so a measured 0 ms is still reported.
        if (timings.observed_tool_ms) {
            return StdoutObservedTelemetry{*timings.observed_tool_ms};
        }
        return std::nullopt;
    }
    // A whole turn is not enough: the start time must be valid too. Otherwise control falls to the
    // partial case below.
    if (timings.complete && platform::time::validate_rfc3339_millis(run.started_at)) {
        ProviderMeasuredTelemetry measured;
        measured.model_ms = timings.model_ms;
        measured.tool_ms = timings.tool_ms;
        measured.time_to_first_token_ms = timings.time_to_first_token_ms;
        measured.started_at = run.started_at;
        // A bad finish time is dropped alone; the measured durations and the start stay.
        if (platform::time::validate_rfc3339_millis(run.finished_at)) {
            measured.finished_at = run.finished_at;
        }
        return measured;
    }
    // A status of ok is not in the list, so a clean exit whose turn was not seen whole ends with
    // no telemetry.
    const bool did_not_end_normally = run.status == Status::nonzero || run.status == Status::timeout ||
                                      run.status == Status::cancelled ||
                                      run.status == Status::spawn_error || run.status == Status::skipped;
    // With zero attempts nothing was invoked, so a skipped launch has no start to report.
    if (attempts != 0 && did_not_end_normally) {
        if (auto started = platform::time::parse_rfc3339_instant(run.started_at)) {
            return PartialInvocationTelemetry{*started};
        }
    }
    return std::nullopt;
}

// Whether a harness of JSON output gave an answer. One that answered and
// whose events reported no failure answers its turn whatever its exit code:
// nothing else it printed, standard error included, decides a failure kind.
bool answered(const std::optional<std::string>& text)
{
    // Text of nothing but white space counts as no answer.
    return text && !platform::text::is_blank(*text);
}

std::string deferral_error(std::string_view harness, const domain::signals::Deferral& deferral)
{
    // The signal may lack the tool's name; the sentence then speaks of a builtin tool call.
    const std::string call =
        deferral.tool ? fmt::format("a `{}` tool call", *deferral.tool) : "a builtin tool call";
    return fmt::format(
        "harness `{}` deferred {} instead of executing it, so the run produced no result — you appear to be in a bridged/managed deployment where builtin tools are deferred (empty `tengu_non_deferrable_builtins`). Tool-using runs need a deployment that executes tools inline: run from a standalone environment/CI, or select a harness that executes tools inline.",
        harness, call);
}

}  // namespace

RunResult RunResult::new_unrun(std::string harness_id, std::string bin, bool available,
                               std::vector<std::string> command, OutputFormat output_format,
                               std::optional<std::string> prompt, std::optional<std::string> model)
{
    RunResult result;
    // The id is copied here before the next line moves it; the other order would read a moved-from
    // string.
    result.harness = harness_id;
    result.harness_id = std::move(harness_id);
    result.bin = std::move(bin);
    result.available = available;
    result.status = Status::planned;
    result.command = std::move(command);
    result.output_format = output_format;
    result.prompt = std::move(prompt);
    result.model = std::move(model);
    return finalize(std::move(result));
}

// For a caller that keeps its run. The other overload consumes what it is given, so the fields it
// needs are copied, without the captured lines. The findings are read from the original, which
// still has those lines, and passed along so that the copy is not read again.
RunResult RunResult::from_output(const domain::harness::HarnessDescriptor& descriptor,
                                 std::string bin, std::vector<std::string> command,
                                 OutputFormat output_format, const runner::ProcessRun& run,
                                 const domain::structured::CompiledSchema* schema,
                                 std::uint32_t attempts, std::optional<std::string> prompt,
                                 std::optional<std::string> model)
{
    runner::ProcessRun texts;
    texts.status = run.status;
    texts.exit_code = run.exit_code;
    texts.signal = run.signal;
    texts.duration_ms = run.duration_ms;
    texts.started_at = run.started_at;
    texts.finished_at = run.finished_at;
    texts.stdout_text = run.stdout_text;
    texts.stderr_text = run.stderr_text;
    texts.error = run.error;
    runner::OutputFindings read = runner::read_output(runner::output_shape(descriptor, output_format), run);
    return from_output(descriptor, std::move(bin), std::move(command), output_format, std::move(texts), schema,
                       attempts, std::move(prompt), std::move(model), &read);
}

// Takes over `run` and, when `read` is given, moves pieces out of the findings too, so the caller
// must not use either afterwards. With a null `read` the findings are made here from `run`.
RunResult RunResult::from_output(const domain::harness::HarnessDescriptor& descriptor,
                                 std::string bin, std::vector<std::string> command,
                                 OutputFormat output_format, runner::ProcessRun&& run,
                                 const domain::structured::CompiledSchema* schema,
                                 std::uint32_t attempts, std::optional<std::string> prompt,
                                 std::optional<std::string> model, runner::OutputFindings* read)
{
    const Status status = run.status;
    const bool ran = child_ran(status);
    const std::string_view harness = descriptor.id;
    const runner::OutputShape shape = runner::output_shape(descriptor, output_format);
    runner::OutputFindings own;
    // Has to come before the captured lines are dropped below, since the reading is given the
    // whole run.
    if (read == nullptr) {
        own = runner::read_output(shape, run);
        read = &own;
    }
    // The captured lines are read: only the texts stay.
    run.stdout_lines = {};
    RunResult result;

    if (ran && read->text) {
        result.text = std::move(read->text->text);
        result.text_source = std::move(read->text->source);
    }

    if (schema != nullptr) {
        // The attempts are recorded even when the child did not exit by itself; the validity then
        // stays unset, which differs from false.
        result.schema_attempts = attempts;
        if (exited(status)) {
            // A missing answer is passed as an empty string, and raw standard output goes along as
            // a second input.
            auto outcome = domain::structured::extract(*schema, descriptor.native_structured_output,
                                                       result.text.value_or(""), run.stdout_text);
            const bool valid = outcome.valid();
            result.structured = std::move(outcome.value);
            result.schema_valid = valid;
            if (!valid) {
                // Several errors become one string, for example `a; b`.
                result.schema_error = fmt::to_string(fmt::join(outcome.errors, "; "));
            }
        }
    }

    std::vector<domain::events::ActionEvent> events;
    if (ran) {
        if (read->usage) {
            result.usage = read->usage->usage;
            result.usage_source = std::move(read->usage->source);
        }
        result.session_id = std::move(read->session_id);
        if (read->events) {
            events = std::move(read->events->events);
            result.events_source = std::move(read->events->events_source);
        }
    }
    // Runs while `model` still holds its value; it is moved into the result further down.
    estimate_cost(harness, model, result.usage);

    result.telemetry = telemetry_of(shape.provider_timed, run, read->timings, attempts);
    // Events are kept only together with their source.
    if (result.events_source) {
        result.events = std::move(events);
    }

    const auto family = descriptor.family;
    std::optional<domain::signals::Deferral> deferral;
    std::optional<domain::signals::FailureSignal> signal;
    // A deferral outranks a failure signal found in the events, and both count even after exit
    // code 0.
    if (exited(status)) {
        deferral = std::move(read->deferral);
        if (!deferral) {
            signal = std::move(read->event_signal);
        }
    }
    // The scan is a fallback for a nonzero exit that the findings did not explain. Text output is
    // scanned whole. For JSON output, a nonzero exit with the answer `done` and no reported
    // failure gets no kind, while the same exit with a blank answer is scanned.
    if (!deferral && !signal && status == Status::nonzero) {
        if (output_format == OutputFormat::text) {
            signal = domain::signals::scan_capture(family, run.stdout_text, run.stderr_text, read->no_usage);
        } else if (read->failures.reports_failure() || !answered(result.text)) {
            signal = domain::signals::scan_capture(family, read->failures.text(), run.stderr_text, read->no_usage);
        }
    }
    if (deferral) {
        result.failure_kind = FailureKind::tool_deferred;
        result.failure_kind_source = "stdout";
        result.error = deferral_error(harness, *deferral);
    } else if (signal) {
        result.failure_kind = signal->kind;
        result.failure_kind_source = signal->source;
    }
    // Order of the error text: a deferral set above stands, then the deadline, then the signal's
    // detail, then the run's own error.
    if (!deferral) {
        if (status == Status::timeout) {
            // A timeout without an error text leaves the error unset, and a signal's detail is not
            // consulted.
            if (run.error) {
                result.error = fmt::format("harness `{}` hit its tavrin deadline: {}", harness, *run.error);
            }
        } else if (signal && signal->detail) {
            result.error = fmt::format("harness `{}` refused the request before running it: {}",
                                       harness, *signal->detail);
        } else {
            result.error = std::move(run.error);
        }
    }

    result.harness = std::string(harness);
    result.harness_id = std::string(harness);
    result.bin = std::move(bin);
    result.available = true;
    result.status = status;
    result.prompt = std::move(prompt);
    result.model = std::move(model);
    result.exit_code = run.exit_code;
    result.signal = run.signal;
    result.duration_ms = run.duration_ms;
    result.command = std::move(command);
    result.output_format = output_format;
    // Moved only now because the schema check and the failure scan above read both texts.
    result.stdout_text = std::move(run.stdout_text);
    result.stderr_text = std::move(run.stderr_text);
    return finalize(std::move(result));
}

}  // namespace tavrin_core::io::run
