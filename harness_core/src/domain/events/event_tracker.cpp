/*
 * Turns output lines into numbered events. Each line is parsed into a shape with partial records;
 * a finished record becomes an event at once, merged with its waiting start if there is one, and
 * an unfinished one waits in `pending_`. finish() then turns what still waits into events, so it
 * must come after the last line. Both paths draw on the same counter, which keeps indexes
 * consecutive from 0 across a turn.
 */
#include "domain/events/event_tracker.hpp"

#include <algorithm>

#include "domain/events/json_text.hpp"
#include "domain/events/line_shapes.hpp"

namespace tavrin_core::domain::events {

namespace {

// Only absence counts: an empty string in the newer record still wins over the older text. The
// older value is moved from, so the older record is fit only to be dropped afterwards.
template <class T>
void take_if_absent(std::optional<T>& newer, std::optional<T>& older) {
    if (!newer) {
        newer = std::move(older);
    }
}

}  // namespace

// The kind, the call id and the finished flag stay those of `newer`; the caller has already
// matched the first two.
PartialEvent merge_partial(PartialEvent newer, PartialEvent older) {
    take_if_absent(newer.name, older.name);
    take_if_absent(newer.output, older.output);
    take_if_absent(newer.input, older.input);
    take_if_absent(newer.status, older.status);
    return newer;
}

ActionEvent EventTracker::event_from_partial(PartialEvent record) {
    ActionEvent event{.kind = std::string(record.kind),
                      .name = std::move(record.name),
                      .input = std::move(record.input),
                      .output = std::move(record.output),
                      .index = next_index_,
                      .tool_call_id = std::move(record.tool_call_id),
                      .status = record.status};
    ++next_index_;
    return event;
}

std::vector<ActionEvent> EventTracker::ingest_line(const Json& line) {
    std::vector<ActionEvent> completed;
    ingest(parse_line(line), completed);
    return completed;
}

void EventTracker::ingest_line(Json&& line, std::vector<ActionEvent>& completed) {
    ingest(parse_line(std::move(line)), completed);
}

void EventTracker::ingest(std::optional<LineShape> shape, std::vector<ActionEvent>& completed) {
    if (!shape) {
        return;
    }
    // The first recognised shape fixes the label for the whole turn, even when that shape carries
    // no records.
    if (!shape_label_) {
        shape_label_ = shape->label;
    }
    for (PartialEvent& record : shape->records) {
        auto same_call = pending_.end();
        // A record without a call id is never paired: finished, it becomes an event of its own;
        // unfinished, it waits for finish().
        if (record.tool_call_id) {
            same_call = std::find_if(pending_.begin(), pending_.end(), [&](const PartialEvent& p) {
                // The kind is part of the match, so a "tool_result" does not complete a waiting
                // "tool_call" with the same id.
                return p.kind == record.kind && p.tool_call_id == record.tool_call_id;
            });
        }
        if (record.finished) {
            if (same_call != pending_.end()) {
                // The start is moved out first, because erase destroys the element and invalidates
                // the iterator.
                PartialEvent start = std::move(*same_call);
                pending_.erase(same_call);
                completed.push_back(
                    event_from_partial(merge_partial(std::move(record), std::move(start))));
            } else {
                completed.push_back(event_from_partial(std::move(record)));
            }
        } else if (same_call != pending_.end()) {
            *same_call = merge_partial(std::move(record), std::move(*same_call));
        } else {
            // Later unfinished records of the same call replace this one in place, so finish()
            // keeps the order of first arrival.
            pending_.push_back(std::move(record));
        }
    }
}

std::vector<ActionEvent> EventTracker::finish() && {
    std::vector<ActionEvent> events;
    for (PartialEvent& record : pending_) {
        events.push_back(event_from_partial(std::move(record)));
    }
    pending_.clear();
    return events;
}

std::optional<CaptureEvents> events_from_values(std::span<const Json> values,
                                                config::OutputFormat format) {
    EventTracker tracker;
    std::vector<ActionEvent> events;
    for (const Json& value : values) {
        for (ActionEvent& event : tracker.ingest_line(value)) {
            events.push_back(std::move(event));
        }
    }
    auto label = tracker.shape_label();
    // nullopt means that no line was recognised; recognised lines that complete nothing still give
    // a result, with an empty event list.
    if (!label) {
        return std::nullopt;
    }
    for (ActionEvent& event : std::move(tracker).finish()) {
        events.push_back(std::move(event));
    }
    std::string source(config::output_format_name(format));
    source += ':';
    source += *label;
    return CaptureEvents{std::move(events), std::move(source)};
}

std::optional<CaptureEvents> events_from_lines(std::string_view text,
                                               config::OutputFormat format) {
    std::vector<Json> values = parse_json_lines(text);
    return events_from_values(values, format);
}

}  // namespace tavrin_core::domain::events
