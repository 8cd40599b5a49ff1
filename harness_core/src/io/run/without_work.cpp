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

// The words of `result`, its output already read into `values`.
std::optional<std::string> words_of(const RunResult& result, std::span<const Json> values)
{
    // The output stream's own error is the most precise; a run known only by
    // its report (the `tavrin` program's) has its standard error there.
    if (auto reported = domain::signals::last_error_message(values)) {
        return clean_quote(*reported);
    }
    if (result.error && !platform::text::is_blank(*result.error)) {
        return clean_quote(*result.error);
    }
    if (auto tail = tail_excerpt(result.stderr_text, "")) {
        return tail;
    }
    // A harness of plain text output that failed for a known cause may have
    // said why on standard output alone, which then is its answer text.
    if (result.failure_kind && result.text && !platform::text::is_blank(*result.text)) {
        return clean_quote(*result.text);
    }
    return std::nullopt;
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
    if (result.error) {
        return result.error;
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
