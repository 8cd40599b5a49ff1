#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/events/action_event.hpp"
#include "domain/events/json_value.hpp"
#include "domain/events/status.hpp"
#include "domain/events/tool_call_status.hpp"
#include "domain/events/turn_markers.hpp"
#include "domain/usage/millis.hpp"
#include "domain/events/captured_line.hpp"

namespace tavrin_core::domain::events {

using usage::Millis;

// The standard-output lines that parse, each with the moment the line was
// read: `values[i]` was read at `times[i]`.
struct TimedLines {
    struct Time {
        Millis elapsed_ms = 0;
        std::string_view observed_at;  // points into the captured lines
    };
    std::vector<Json> values;
    std::vector<Time> times;
};

// A moment of a tool call: the elapsed time and its RFC 3339 stamp.
struct TimingMark {
    Millis elapsed_ms = 0;
    std::string stamp;

    bool operator==(const TimingMark&) const = default;
};

// What the output tells of one tool call.
struct ToolTiming {
    std::string id;
    std::optional<TimingMark> start{};
    std::optional<TimingMark> end{};
    std::optional<ToolCallStatus> status{};

    bool operator==(const ToolTiming&) const = default;
};

// The times of one turn, in whole milliseconds.
struct TurnTimings {
    std::optional<Millis> model_ms{};
    std::optional<Millis> tool_ms{};
    std::optional<Millis> time_to_first_token_ms{};
    bool complete = false;  // the turn was seen whole, every tool call timed
    std::optional<Millis> observed_tool_ms{};

    bool operator==(const TurnTimings&) const = default;
};

// The tool records of one pass in order of first mention, with an index by
// id: a long run mentions tens of thousands of calls, and looking each one
// up by walking the list would make the pass quadratic.
class ToolRecords {
public:
    ToolTiming& record_for(std::string_view id);
    const ToolTiming* find(const std::string& id) const;
    const std::vector<ToolTiming>& list() const { return records_; }

private:
    std::vector<ToolTiming> records_;
    std::unordered_map<std::string, std::size_t> index_;
};

// `timings_from_timed_lines` gathered one line at a time, in reading order,
// so that no line need be kept once it has been looked at.
class TimingScan {
public:
    explicit TimingScan(TurnMarkers markers) : markers_(markers) {}

    // One standard-output line that is one JSON value, read `elapsed_ms`
    // after the start, at `observed_at`.
    void add(const Json& line, Millis elapsed_ms, std::string_view observed_at);

    // Times the "tool_call" events of `events` and measures the turn, as
    // `timings_from_timed_lines` does.
    TurnTimings finish(std::vector<ActionEvent>& events, Status status, std::optional<Millis> process_duration,
                       bool mark_observed) &&;

private:
    TurnMarkers markers_;
    std::optional<Millis> turn_start_;
    std::optional<Millis> segment_start_;  // set while a model segment is open
    bool output_in_segment_ = false;
    std::optional<Millis> first_output_;
    Millis last_output_ = 0;
    bool activity_ = false;
    bool turn_end_seen_ = false;
    std::vector<std::pair<Millis, Millis>> segments_;
    ToolRecords records_;
};

// The captured lines joined and cut again at line feeds; each line that is
// one JSON value takes the times of the captured line that completed it
// (bytes left without a line feed take those of the last captured line).
// A capture that is one JSON array gives its elements, each with the times
// of that line. The values stay valid only while `captured` does.
TimedLines timed_lines_of(std::span<const CapturedLine> captured);

// Times the "tool_call" events of `events` (made from the same capture)
// from the moments their lines were read, and measures the turn: model time,
// tool time, time to first output. Never fails.
TurnTimings timings_from_output(std::vector<ActionEvent>& events,
                                std::span<const CapturedLine> captured,
                                Status status, std::optional<Millis> process_duration,
                                TurnMarkers markers, bool mark_observed);

// As `timings_from_output`, over lines already timed.
TurnTimings timings_from_timed_lines(std::vector<ActionEvent>& events, const TimedLines& lines,
                                     Status status, std::optional<Millis> process_duration,
                                     TurnMarkers markers, bool mark_observed);

// The record of `id` in `records`, appended empty when there is none.
ToolTiming& tool_record_for(std::vector<ToolTiming>& records, std::string_view id);

// One (start, end) interval per record with a start: its end, else the
// process duration; records with neither give none.
std::vector<std::pair<Millis, Millis>> tool_intervals(std::span<const ToolTiming> records,
                                                      std::optional<Millis> process_duration);

// The total time covered by at least one of `intervals`.
Millis union_length(std::vector<std::pair<Millis, Millis>> intervals);

}  // namespace tavrin_core::domain::events
