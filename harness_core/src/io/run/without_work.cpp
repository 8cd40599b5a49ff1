#include "io/run/without_work.hpp"

#include <fmt/format.h>

#include "domain/signals/failure_signals.hpp"
#include "io/run/failure_summary.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {

std::optional<std::string> without_work_error(const RunResult& result)
{
    if (result.status != domain::events::Status::nonzero || result.failure_kind || !result.shows_no_work()) {
        return std::nullopt;
    }
    const std::optional<std::string> reported = domain::signals::last_error_message(result.stdout_text);
    // A harness that failed before its model answered may still print its
    // error as the answer: with an error on record that text is no answer.
    if (result.text && !platform::text::is_blank(*result.text) && !reported) {
        return std::nullopt;
    }
    std::string said =
        result.exit_code
            ? fmt::format("harness `{}` exited with code {} having done nothing", result.harness_id, *result.exit_code)
            : fmt::format("harness `{}` failed having done nothing", result.harness_id);
    // The output stream's own error is the most precise; a run known only by
    // its report (the `tavrin` program's) has its standard error there.
    std::optional<std::string> words = reported;
    if (!words) {
        words = result.error;
    }
    if (!words) {
        words = tail_excerpt(result.stderr_text, "");
    }
    if (words) {
        said += ": " + *words;
    }
    return said;
}

}  // namespace tavrin_core::io::run
