#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/run/run_report.hpp"

namespace tavrin_core::io::run {

// Whether `result` counts as a failure of its run: an answer that broke the
// schema, a failure kind, a status of nonzero, timeout, cancelled or
// spawn-error, or (when every harness must be available) a harness that was
// skipped as not installed.
bool did_not_succeed(const RunResult& result, bool require_available);

// The one line, beginning "tavrin: ", that tells why a finished run did not
// succeed: which fallback candidate stopped the chain and what it said,
// which candidates could not start or were not installed, or how many
// harness runs failed. Quoted harness text is cleaned and cut to 400
// characters. Cannot fail.
std::string failure_summary(const RunReport& report, bool require_available);

// `text` on one line: white space collapsed to single spaces, control
// characters removed, and cut to 400 characters followed by "…".
std::string clean_quote(std::string_view text);

// `label` and the last non-blank lines of `text`, trimmed and joined by
// spaces, as many as fit in 400 characters with the label (the last line is
// always taken); "…" after the label when earlier lines were dropped.
// Nothing when `text` has no non-blank line.
std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label);

}  // namespace tavrin_core::io::run
