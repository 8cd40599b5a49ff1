#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/event_tracker.hpp"
#include "domain/events/timings.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/harness_family.hpp"
#include "domain/render/extract_text.hpp"
#include "domain/signals/failure_reports.hpp"
#include "domain/signals/failure_signals.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "io/runner/process_run.hpp"

namespace tavrin_core::io::runner {

// When a line of standard output was cut: whole milliseconds from the
// launch's start, and that moment as RFC 3339 UTC text with milliseconds.
struct LineTime {
    domain::usage::Millis elapsed_ms = 0;
    std::string_view observed_at;
};

// How one harness's output is read: the output format it was asked for,
// its family (for the failure signals), and how its turn is timed: from the
// turn markers it prints in that format, or, when it reports no timings of
// its own, from the moments its tool-call lines were read.
struct OutputShape {
    domain::config::OutputFormat format = domain::config::OutputFormat::text;
    domain::harness::HarnessFamily family = domain::harness::HarnessFamily::other;
    bool provider_timed = false;
    domain::events::TurnMarkers markers = domain::events::TurnMarkers::none;  // used when provider_timed
};

// How `descriptor`'s output is read in `format`.
OutputShape output_shape(const domain::harness::HarnessDescriptor& descriptor, domain::config::OutputFormat format);

// Everything a run result takes from one harness's standard output.
struct OutputFindings {
    std::optional<domain::render::ExtractedText> text;
    std::optional<domain::usage::ExtractedUsage> usage;
    std::optional<std::string> session_id;
    std::optional<domain::events::CaptureEvents> events;  // timed; none when no line had a known shape
    domain::events::TurnTimings timings;
    std::optional<domain::signals::Deferral> deferral;           // the last value that defers a tool
    // The last value that classifies, unless a turn completed after it.
    std::optional<domain::signals::FailureSignal> event_signal;
    bool no_usage = true;                                        // no value shows usage
    // What the output reported as a failure, for an output format other
    // than text (empty for text: all of it is then scanned).
    domain::signals::FailureReports failures;
};

// One harness's standard output read once, a line at a time, as the lines
// arrive or after the fact. Each line is parsed once; every reader of the
// output (answer text, usage, session id, events, failure signals, tool and
// turn timing) takes what it needs from the value as it goes by, the events
// last, taking the texts they keep out of it; then the value is dropped. So
// the output's values are never all held at once.
//
// The output as a whole can also be one JSON document (a pretty-printed
// object, or an array of the messages a harness would otherwise print a
// line each): `finish` looks for that, and then reads the document instead
// of the lines wherever the readers ask for documents.
class OutputReading {
public:
    explicit OutputReading(OutputShape shape)
        : shape_(shape),
          answers_(shape.format),
          timing_(shape.provider_timed ? shape.markers : domain::events::TurnMarkers::none)
    {
    }

    // Reads one line of standard output: its raw bytes, line end included
    // when it had one, and when it was cut (none when the output was not
    // read as lines, which leaves it out of the timing). Gives the events
    // this line completes, valid until the next call.
    std::span<const domain::events::ActionEvent> add_line(std::string_view bytes, std::optional<LineTime> time);

    // Makes room at once for the events of about `count` lines: an output
    // read after the fact knows how many lines it has, and its events then
    // never move while the list grows.
    void expect_lines(std::size_t count) { events_.reserve(events_.size() + count); }

    // How many bytes of standard output the lines read so far held.
    std::uint64_t bytes_read() const { return bytes_read_; }

    // Reads what is left of `run`'s standard output after `bytes_read()`,
    // from its captured lines (with their times), or from its text when
    // there are none, and gives what the output told. `run`'s status and
    // duration settle the timing of calls that never ended.
    OutputFindings finish(const ProcessRun& run) &&;

private:
    // The readers that take the values of the output, lines or document.
    void read_value(Json&& value);

    OutputShape shape_;
    std::uint64_t bytes_read_ = 0;
    domain::render::AnswerScan answers_;
    domain::usage::UsageScan usage_;
    std::optional<std::string> session_id_;
    std::optional<domain::signals::Deferral> deferral_;
    std::optional<domain::signals::FailureSignal> event_signal_;
    bool no_usage_ = true;
    domain::signals::FailureReports failures_;
    domain::events::EventTracker tracker_;
    std::vector<domain::events::ActionEvent> events_;
    domain::events::TimingScan timing_;
    // The timing pass takes the lines that are one JSON value as they stand;
    // an output that is exactly one such line holding an array is timed as
    // the array's elements, all read at that line's moment.
    std::size_t timed_lines_ = 0;
    bool untimed_text_ = false;  // a non-blank line that is not one JSON value as it stands
    std::optional<domain::usage::Millis> array_elapsed_ms_;
    std::string array_observed_at_;
};

// `run`'s standard output read whole.
OutputFindings read_output(const OutputShape& shape, const ProcessRun& run);

}  // namespace tavrin_core::io::runner
