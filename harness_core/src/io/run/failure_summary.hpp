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

// `text` as quorvel quotes what a program said, on one line: escape
// sequences removed whole (`ESC [` … final byte, `ESC ]` and the other
// control strings up to BEL or `ESC \`, `ESC` with one character, and their
// 8-bit forms U+009B, U+009D…), every other control character (C0 and C1)
// and the characters that steer the layout (bidirectional controls, line
// separators) removed, bytes that are not UTF-8 replaced, white space
// collapsed to single spaces and trimmed; then every secret masked
// (`platform::text::mask_secrets`); then cut to 400 characters followed by
// "…", the cut falling before a `[masked]` it would split. Empty when `text`
// shows nothing once cleaned: a caller leaves out the words and the colon
// before them. The one rule for every quote of a program's words.
std::string clean_quote(std::string_view text);

// `clean_quote` of `text`, or nothing when it shows nothing once cleaned:
// for a caller that puts the words after a colon.
std::optional<std::string> quote_words(std::string_view text);

// `label` and the last lines of `text` that show something once cleaned
// as `clean_quote` cleans, as many as fit in 400 characters with the label
// (the last one is always taken, whatever its length: quote it with
// `clean_quote`), joined by spaces; "…" after the label when earlier lines
// were dropped. Nothing when no line shows anything.
std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label);

// The last lines of `text`, as `tail_excerpt` takes them without a label,
// quoted by `clean_quote`: how a program's standard error is quoted, its
// last words being the ones that say why it failed. Nothing when no line
// shows anything, so never an empty quote.
std::optional<std::string> quote_tail(std::string_view text);

// `lead`, then ": " and the last lines of `stderr_text` (`quote_tail`), or
// `lead` alone when they show nothing: how a program that failed is told in
// its own words ("provider exited with exit code: 1: …").
std::string with_last_words(std::string lead, std::string_view stderr_text);

}  // namespace tavrin_core::io::run
