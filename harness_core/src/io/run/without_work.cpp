#include "io/run/without_work.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "domain/events/json_text.hpp"
#include "domain/signals/failure_signals.hpp"
#include "io/run/failure_summary.hpp"
#include "os/signals.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {
namespace {

// What the harness itself said on its outputs, its output already read
// into `values`: the stream's own error, which is the most precise, else
// the tail of its standard error, else, for a harness of plain text output
// that failed for a known cause, what it printed on standard output, which
// then is its answer text. A harness of JSON output answers in its events,
// so its answer is never its error: an answer that mentions "403" is still
// an answer.
std::optional<std::string> said_on_outputs(const RunResult& result, std::span<const Json> values)
{
    if (auto reported = domain::signals::last_error_message(values)) {
        if (auto words = quote_words(*reported)) {
            return words;
        }
    }
    if (auto tail = quote_tail(result.stderr_text)) {
        return tail;
    }
    if (result.failure_kind && result.output_format == domain::config::OutputFormat::text && result.text) {
        return quote_words(*result.text);
    }
    return std::nullopt;
}

// For a harness of JSON output whose failure kind its standard output
// showed, the line that showed it: a line that is not JSON, or a report
// without a message of its own.
std::optional<std::string> line_that_showed_kind(const RunResult& result)
{
    if (!result.failure_kind || result.failure_kind_source != "stdout"
        || result.output_format == domain::config::OutputFormat::text) {
        return std::nullopt;
    }
    auto line = domain::signals::line_showing(domain::signals::family_of(result.harness), *result.failure_kind,
                                              result.stdout_text);
    if (!line) {
        return std::nullopt;
    }
    return quote_words(*line);
}

// The words of `result`, its output already read into `values`: the
// stream's own error, else its recorded error (a run known only by its
// report, the `tavrin` program's, has its standard error there), else the
// line that showed its failure kind, else the rest of `said_on_outputs`.
std::optional<std::string> words_of(const RunResult& result, std::span<const Json> values)
{
    if (auto reported = domain::signals::last_error_message(values)) {
        if (auto words = quote_words(*reported)) {
            return words;
        }
    }
    if (result.error) {
        if (auto words = quote_words(*result.error)) {
            return words;
        }
    }
    if (auto line = line_that_showed_kind(result)) {
        return line;
    }
    return said_on_outputs(result, values);
}

// Whether `result` can be a run that did nothing, before its output is
// read: a failing exit, no failure kind, and no work shown.
bool may_be_without_work(const RunResult& result)
{
    return result.status == domain::events::Status::nonzero && !result.failure_kind && result.shows_no_work();
}

// `without_work_error` of `result`, its output already read into `values`.
std::optional<std::string> without_work_error_of(const RunResult& result, std::span<const Json> values)
{
    if (!may_be_without_work(result)) {
        return std::nullopt;
    }
    if (result.text && !platform::text::is_blank(*result.text)
        && !domain::signals::is_reported_error(values, *result.text)) {
        return std::nullopt;
    }
    std::string said = fmt::format("harness `{}` {} having done nothing", result.harness_id, ending_of(result));
    if (auto words = words_of(result, values)) {
        said += ": " + *words;
    }
    return said;
}

}  // namespace

std::optional<std::string> harness_words(const RunResult& result)
{
    const std::vector<Json> values = domain::events::parse_json_lines(result.stdout_text);
    return words_of(result, values);
}

std::string ending_of(const RunResult& result)
{
    if (result.signal) {
        return fmt::format("was killed by signal {} ({})", *result.signal, platform::signal_name(*result.signal));
    }
    if (result.exit_code) {
        return fmt::format("exited with code {}", *result.exit_code);
    }
    return "failed";
}

std::optional<std::string> without_work_error(const RunResult& result)
{
    if (!may_be_without_work(result)) {
        return std::nullopt;
    }
    const std::vector<Json> values = domain::events::parse_json_lines(result.stdout_text);
    return without_work_error_of(result, values);
}

std::optional<std::string> candidate_error(const RunResult& result)
{
    if (auto recorded = result.error ? quote_words(*result.error) : std::nullopt) {
        std::string error = std::move(*recorded);
        // A harness stopped at its deadline may have said why it hung (a
        // retry notice, an unreachable server) before it was stopped.
        if (result.status == domain::events::Status::timeout) {
            const std::vector<Json> values = domain::events::parse_json_lines(result.stdout_text);
            auto words = said_on_outputs(result, values);
            if (words && error.find(*words) == std::string::npos) {
                error += "\n" + result.harness_id + " said: " + *words;
            }
        }
        return error;
    }
    if (!did_not_succeed(result, false)) {
        return std::nullopt;
    }
    // Read once for both questions: a failed run's output may be long.
    const std::vector<Json> values = domain::events::parse_json_lines(result.stdout_text);
    if (auto nothing = without_work_error_of(result, values)) {
        return nothing;
    }
    return words_of(result, values);
}

}  // namespace tavrin_core::io::run
