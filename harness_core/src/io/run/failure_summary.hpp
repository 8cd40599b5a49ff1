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

// `text` as quorvel quotes what a harness said, on one line: every secret
// masked (`platform::text::mask_secrets`), white space collapsed to single
// spaces, control characters (C0 and C1) and the characters that steer the
// layout (bidirectional controls, line separators) removed, bytes that are
// not UTF-8 replaced, and cut to 400 characters followed by "…". The one
// rule for every quote of a harness's words.
std::string clean_quote(std::string_view text);

// `label` and the last non-blank lines of `text`, trimmed and joined by
// spaces, as many as fit in 400 characters with the label (the last line is
// always taken, whatever its length: quote it with `clean_quote`); "…"
// after the label when earlier lines were dropped. Nothing when `text` has
// no non-blank line.
std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label);

// The last lines of `text`, as `tail_excerpt` takes them without a label,
// quoted by `clean_quote`: how a program's standard error is quoted, its
// last words being the ones that say why it failed. Nothing when `text` has
// no non-blank line.
std::optional<std::string> quote_tail(std::string_view text);

}  // namespace tavrin_core::io::run
