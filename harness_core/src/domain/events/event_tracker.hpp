#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/action_event.hpp"
#include "domain/events/json_value.hpp"
#include "domain/events/line_shapes.hpp"
#include "domain/events/partial_event.hpp"

namespace tavrin_core::domain::events {

// Pairs the partial actions of successive output lines into numbered events:
// starts wait until their end arrives, events are numbered in the order in
// which they complete. One tracker follows the lines of one harness turn.
class EventTracker {
public:
    // The events `line` completes, in order (often none). Never fails.
    std::vector<ActionEvent> ingest_line(const Json& line);

    // The same for a line handed over (its texts and values move into the
    // events), appending the events to `completed`.
    void ingest_line(Json&& line, std::vector<ActionEvent>& completed);

    // One event per start still waiting, in arrival order, numbered on.
    std::vector<ActionEvent> finish() &&;

    // The shape label of the first recognised line, if any.
    std::optional<std::string_view> shape_label() const { return shape_label_; }

    // Makes the event of `record` with the next index, and advances it.
    ActionEvent event_from_partial(PartialEvent record);

private:
    void ingest(std::optional<LineShape> shape, std::vector<ActionEvent>& completed);

    std::optional<std::string_view> shape_label_;
    std::vector<PartialEvent> pending_;
    std::uint64_t next_index_ = 0;
};

// One record from a newer and an older record of the same call: the newer
// name, output, input and status when present, else the older ones.
PartialEvent merge_partial(PartialEvent newer, PartialEvent older);

// The events of a whole capture and their `events_source` text.
struct CaptureEvents {
    std::vector<ActionEvent> events;
    std::string events_source;  // "{format}:{shape label}"
};

// The events of the captured standard output `text`, read as one JSON
// document (an array giving its elements) or else line by line; nullopt when
// no line has a known shape.
std::optional<CaptureEvents> events_from_lines(std::string_view text,
                                               config::OutputFormat format);

// As `events_from_lines`, over values already read from the capture.
std::optional<CaptureEvents> events_from_values(std::span<const Json> values,
                                                config::OutputFormat format);

}  // namespace tavrin_core::domain::events
