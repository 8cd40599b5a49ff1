#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/config/output_format.hpp"
#include "domain/events/json_value.hpp"
#include "domain/harness/harness_family.hpp"
#include "domain/signals/failure_kind.hpp"
#include "domain/usage/usage_extraction.hpp"

namespace tavrin_core::domain::signals {

using harness::HarnessFamily;

// The family the registry gives harness `id`; `other` for an unknown id.
HarnessFamily family_of(std::string_view harness_id);

// A failure kind found in a finished run's output, with the stream that
// showed it ("stdout" or "stderr") and, for an oversized input, the error
// object copied from the capture.
struct FailureSignal {
    std::string source;
    std::optional<std::string> detail;
    FailureKind kind;

    bool operator==(const FailureSignal&) const = default;
};

// The kind the fixed phrase lists give `text` (model not found, rate limit,
// quota, auth, in that order), matched in lower case with JSON escapes
// resolved; nullopt for none. "401", "403" and "429" count only with no
// word on either side: no letter or digit of any script, also past
// combining marks and format characters such as ZERO WIDTH (NON-)JOINER
// ("http 403" and "码：403" count, the "429" of "0b429e1f" and the "403" of
// "की403" and "खि\u200c403" do not).
std::optional<FailureKind> classify_text(std::string_view text);

// False when `value` reports a positive token count or cost, or a non-empty
// `modelUsage` object; true otherwise.
bool shows_no_usage(const Json& value);

// The same, with what `usage::usage_from_value` gives for `value`.
bool shows_no_usage(const Json& value, const std::optional<usage::ExtractedUsage>& reported);

// `quota` when a claude-code `text` says a usage limit was hit and the run
// showed no usage; nullopt otherwise.
std::optional<FailureKind> usage_limit_hit(HarnessFamily family, std::string_view text,
                                           bool no_usage);

// `auth` when a claude-code `text` asks for a login and the run showed no
// usage; nullopt otherwise.
std::optional<FailureKind> login_required(HarnessFamily family, std::string_view text,
                                          bool no_usage);

// The failure the JSON lines of standard output report, the last line that
// classifies deciding; nullopt when none does, or when a turn completed
// after it (`completes_turn`): the harness got past it.
std::optional<FailureSignal> scan_events(HarnessFamily family, std::string_view stdout_text);

// As `scan_events`, over the values already read from standard output.
std::optional<FailureSignal> scan_event_values(HarnessFamily family, std::span<const Json> values);

// The failure one value of standard output reports, when it classifies:
// `scan_event_values` is the last of these.
std::optional<FailureSignal> event_signal_in(HarnessFamily family, const Json& value);

// The failure the texts of both captures show, tested rule by rule with
// standard error before standard output; nullopt when none does.
std::optional<FailureSignal> scan_capture(HarnessFamily family, std::string_view stdout_text,
                                          std::string_view stderr_text);

// As `scan_capture`, told whether every JSON value of standard output shows
// no usage (`shows_no_usage`), as the caller that has read them knows.
std::optional<FailureSignal> scan_capture(HarnessFamily family, std::string_view stdout_text,
                                          std::string_view stderr_text, bool no_usage);

// As `scan_capture`, for a harness asked for output in `format`: of a JSON
// output only what the harness reported as a failure is read
// (`FailureReports`), never its answers, reasoning or tool calls.
std::optional<FailureSignal> scan_capture(HarnessFamily family, config::OutputFormat format,
                                          std::string_view stdout_text, std::string_view stderr_text);

// Whether one value of standard output reports a failure: an error line
// (`is_error`, an API error status or reason), a line of type `error`, or a
// codex failed turn or error notice it will not retry.
bool is_failure_report(const Json& value);

// Whether one value of standard output closes a turn that did not fail:
// codex's `turn.completed`, a `turn/completed` notice whose turn did not
// fail, a `result` that is no error line.
bool completes_turn(const Json& value);

// The line of a JSON harness's standard output that shows `kind`: the last
// line `FailureReports` keeps whose own scan gives that kind, as printed;
// nullopt when none does.
std::optional<std::string> line_showing(HarnessFamily family, FailureKind kind, std::string_view stdout_text);

// The message of the last error event among the JSON lines of standard
// output that carries one: a line marked as an error (`is_error`, an API
// error status or reason) by its `result`, `error` or `message` text; a
// line of type `error` by its `message` or its error object's message; a
// codex failed turn or error notice by its error's message. Blank messages
// are passed over; nullopt when no line has one.
std::optional<std::string> last_error_message(std::span<const Json> values);

// As `last_error_message`, over the text of standard output.
std::optional<std::string> last_error_message(std::string_view stdout_text);

// Whether `text` is itself an error those values report: the message of
// one of their error lines, white space around either aside. A harness that
// failed before its model answered may give its error as its answer.
bool is_reported_error(std::span<const Json> values, std::string_view text);

// A turn that ended on a deferred tool call; `tool` names it when known.
struct Deferral {
    std::optional<std::string> tool;

    bool operator==(const Deferral&) const = default;
};

// The deferral the last deferring line of standard output reports; nullopt
// when no line defers a tool.
std::optional<Deferral> deferred_tool_from_output(std::string_view stdout_text);

// As `deferred_tool_from_output`, over the values already read from it.
std::optional<Deferral> deferred_tool_from_values(std::span<const Json> values);

// The deferral one value reports, when it defers a tool:
// `deferred_tool_from_values` is the last of these.
std::optional<Deferral> deferral_in(const Json& value);

}  // namespace tavrin_core::domain::signals
