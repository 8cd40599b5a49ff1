/*
 * Works out how long a turn's model and tool phases took from captured output lines and the moment
 * each was read. timed_lines_of joins the captured bytes into JSON values with a time each;
 * TimingScan::add takes them one by one, in output order, and tracks the open model segment, the
 * latest output and a record per tool-call id. TimingScan::finish then copies the records into the
 * events with the same tool_call_id and sums segments and tool intervals. It adds no events, so
 * the caller must have built them before.
 */
#include "domain/events/timings.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"
#include "domain/events/line_shapes.hpp"
#include "text/white_space.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::domain::events {

namespace {

// Relies on the declaration order of Status: ok and nonzero fall below timeout, all later variants
// count as stopped. A new variant must be placed with this in mind.
bool status_at_or_after_timeout(Status status) {
    return static_cast<int>(status) >= static_cast<int>(Status::timeout);
}

const Json* pointer(const Json& value, std::initializer_list<std::string_view> path) {
    return member_path(value, path);
}

bool pointer_equals(const Json& value, std::initializer_list<std::string_view> path,
                    std::string_view expected) {
    const Json* found = pointer(value, path);
    return found != nullptr && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
}

bool non_empty_string(const Json* value) {
    return value != nullptr && value->is_string() &&
           !value->get_ref<const std::string&>().empty();
}

// The content blocks of a line: `/message/content` when it exists, else the
// line's own `content`; only an array counts.
const Json* blocks_of(const Json& line) {
    const Json* blocks = pointer(line, {"message", "content"});
    if (blocks == nullptr) {
        blocks = member(line, "content");
    }
    // A `message.content` that exists but is not an array gives nullptr; the line's own `content`
    // is not tried then.
    return blocks != nullptr && blocks->is_array() ? blocks : nullptr;
}

bool has_block_of_type(const Json* blocks, std::string_view type) {
    if (blocks == nullptr) {
        return false;
    }
    for (const Json& block : *blocks) {
        if (member_equals(block, "type", type)) {
            return true;
        }
    }
    return false;
}

// Anything but TurnMarkers::turn is treated as the step family, so callers must rule out
// TurnMarkers::none first, as TimingScan::add does.
bool is_turn_start(const Json& line, TurnMarkers markers) {
    if (markers == TurnMarkers::turn) {
        return member_equals(line, "type", "turn.started");
    }
    return member_equals(line, "type", "step_start") ||
           pointer_equals(line, {"part", "type"}, "step-start");
}

// Tells whether the line carries visible model text, in any of three layouts: assistant content
// blocks, a `part`, or an `item`. Empty text does not count, so a placeholder line cannot set the
// time of the first output.
bool is_output(const Json& line, const Json* blocks) {
    if (member_equals(line, "type", "assistant") && blocks != nullptr) {
        for (const Json& block : *blocks) {
            const std::string* type = string_member(block, "type");
            if (type == nullptr || (*type != "reasoning" && *type != "thinking" && *type != "text")) {
                continue;
            }
            const Json* text = member(block, "text");
            // `thinking` is read only when `text` is absent; an empty `text` is not replaced by
            // it.
            if (text == nullptr) {
                text = member(block, "thinking");
            }
            if (non_empty_string(text)) {
                return true;
            }
        }
    }
    if ((pointer_equals(line, {"part", "type"}, "reasoning") ||
         pointer_equals(line, {"part", "type"}, "text")) &&
        non_empty_string(pointer(line, {"part", "text"}))) {
        return true;
    }
    return (pointer_equals(line, {"item", "type"}, "agent_message") ||
            pointer_equals(line, {"item", "type"}, "reasoning")) &&
           non_empty_string(pointer(line, {"item", "text"}));
}

bool is_tool_item_line(const Json& line, std::string_view line_type) {
    if (!member_equals(line, "type", line_type)) {
        return false;
    }
    const Json* type = pointer(line, {"item", "type"});
    return type != nullptr && type->is_string() &&
           is_tool_item_type(type->get_ref<const std::string&>());
}

// A tool part counts as a start only while it has a start time and no end time. One that reports
// both is left to is_tool_end.
bool is_tool_start(const Json& line, const Json* blocks) {
    return (member_equals(line, "type", "tool_call") && member_equals(line, "subtype", "started")) ||
           is_tool_item_line(line, "item.started") || has_block_of_type(blocks, "tool_use") ||
           (pointer_equals(line, {"part", "type"}, "tool") &&
            pointer(line, {"part", "state", "time", "start"}) != nullptr &&
            pointer(line, {"part", "state", "time", "end"}) == nullptr);
}

bool is_tool_end(const Json& line, const Json* blocks) {
    return (member_equals(line, "type", "tool_call") &&
            member_equals(line, "subtype", "completed")) ||
           is_tool_item_line(line, "item.completed") || has_block_of_type(blocks, "tool_result") ||
           (pointer_equals(line, {"part", "type"}, "tool") &&
            pointer(line, {"part", "state", "time", "end"}) != nullptr);
}

// Accepts non-negative integers in either storage form; negative numbers, fractions and strings
// give nullopt, so the caller treats that time as not reported.
std::optional<Millis> epoch_millis(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// Reads the tool-call records a line tells of into `records`.
void read_tool_records(const Json& line, const Json* blocks, const TimedLines::Time& time,
                       ToolRecords& records) {
    // The stamp is copied into the mark, so a record does not depend on how long the text behind
    // `observed_at` lives.
    auto mark = [&](Millis elapsed, std::string_view stamp) {
        return TimingMark{elapsed, std::string(stamp)};
    };
    Millis t = time.elapsed_ms;

    const Json* item = member(line, "item");
    if (item != nullptr && item->is_object() && !item->empty()) {
        const std::string* type = string_member(*item, "type");
        const std::string* id = string_member(*item, "id");
        if (type != nullptr && is_tool_item_type(*type) && id != nullptr) {
            // The record is created before the line type is looked at, so an item line that is
            // neither started nor completed leaves a record without marks.
            ToolTiming& record = records.record_for(*id);
            if (member_equals(line, "type", "item.completed")) {
                record.end = mark(t, time.observed_at);
                record.status = item_status(*item);
            } else if (member_equals(line, "type", "item.started")) {
                record.start = mark(t, time.observed_at);
            }
        }
    }

    if (member_equals(line, "type", "tool_call")) {
        const Json* id = member(line, "call_id");
        if (id == nullptr) {
            id = pointer(line, {"tool_call", "toolCallId"});
        }
        if (id != nullptr && id->is_string()) {
            ToolTiming& record = records.record_for(id->get_ref<const std::string&>());
            if (member_equals(line, "subtype", "completed")) {
                record.end = mark(t, time.observed_at);
                // Failure is told by finding an `error` member under `tool_call`; its content is
                // not examined.
                record.status = pointer(line, {"tool_call", "error"}) != nullptr
                                    ? ToolCallStatus::failed
                                    : ToolCallStatus::completed;
            } else if (member_equals(line, "subtype", "started")) {
                record.start = mark(t, time.observed_at);
            }
        }
    }

    if (blocks != nullptr) {
        // One line can hold several blocks, each with its own id, and all of them get the time of
        // that line.
        for (const Json& block : *blocks) {
            if (!block.is_object()) {
                continue;
            }
            if (member_equals(block, "type", "tool_result")) {
                if (const std::string* id = string_member(block, "tool_use_id")) {
                    ToolTiming& record = records.record_for(*id);
                    record.end = mark(t, time.observed_at);
                    const Json* is_error = member(block, "is_error");
                    // Only a boolean true means failure; an absent `is_error` or one of another
                    // type counts as completed.
                    bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
                    record.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
                }
            } else if (member_equals(block, "type", "tool_use")) {
                if (const std::string* id = string_member(block, "id")) {
                    records.record_for(*id).start = mark(t, time.observed_at);
                }
            }
        }
    }

    const Json* part = member(line, "part");
    if (part != nullptr && part->is_object() && member_equals(*part, "type", "tool")) {
        const Json* id = member(*part, "callID");
        if (id == nullptr) {
            id = member(*part, "id");
        }
        if (id == nullptr || !id->is_string()) {
            // Returning here is harmless only because the tool part is the last shape handled; a
            // shape added below would be skipped for such lines.
            return;
        }
        ToolTiming& record = records.record_for(id->get_ref<const std::string&>());
        const Json* state = member(*part, "state");
        const Json* times = state != nullptr ? member(*state, "time") : nullptr;
        if (state == nullptr || !state->is_object() || times == nullptr || !times->is_object()) {
            return;
        }
        auto start = epoch_millis(member(*times, "start"));
        auto end = epoch_millis(member(*times, "end"));
        bool failed = is_failed_part_state(*state);
        if (start && end) {
            // The part's times are epoch milliseconds while `t` counts from the run's own start,
            // so only their difference is carried over. With t = 5000 and times 1000 and 1800, the
            // span is 800 and the start becomes 4200. Both subtractions stop at 0, as Millis is
            // unsigned: t = 500 with the same span starts at 0.
            Millis span = *end > *start ? *end - *start : 0;
            Millis begun = t > span ? t - span : 0;
            record.start = TimingMark{begun, platform::time::format_rfc3339_millis(*start)};
        } else if (start) {
            // With no end yet, the moment the line was read stands for the start; a later line
            // with both times replaces it.
            record.start = TimingMark{t, platform::time::format_rfc3339_millis(*start)};
        }
        if (end) {
            record.end = TimingMark{t, platform::time::format_rfc3339_millis(*end)};
            record.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
        }
    }
}

}  // namespace

ToolTiming& ToolRecords::record_for(std::string_view id) {
    // The size before the push is the new record's position. Storing positions instead of pointers
    // keeps index_ right when records_ grows.
    auto [at, added] = index_.try_emplace(std::string(id), records_.size());
    if (added) {
        records_.push_back(ToolTiming{.id = std::string(id)});
    }
    return records_[at->second];
}

const ToolTiming* ToolRecords::find(const std::string& id) const {
    auto at = index_.find(id);
    return at == index_.end() ? nullptr : &records_[at->second];
}

// Splits at line feeds, not at capture borders: a value cut in two is joined in `pending` and
// takes the time of the piece that completes it. `values` and `times` grow together, so equal
// indexes belong together.
TimedLines timed_lines_of(std::span<const CapturedLine> captured) {
    TimedLines lines;
    lines.values.reserve(captured.size());
    lines.times.reserve(captured.size());
    std::string pending;
    bool other_text = false;  // a non-blank line that is not JSON
    auto add = [&](std::string_view bytes, const CapturedLine& source) {
        // Text that fails to parse is dropped, but if it is not blank it is remembered, because it
        // rules out reading the capture as a single array below.
        if (auto value = parse_json_text(bytes)) {
            lines.values.push_back(std::move(*value));
            lines.times.push_back({source.elapsed_ms, source.observed_at});
        } else if (!platform::text::is_blank(bytes)) {
            other_text = true;
        }
    };
    for (const CapturedLine& line : captured) {
        std::string_view bytes = line.bytes;
        // The reader cuts its reads at line feeds, so a captured line is
        // usually one whole line: read it in place.
        for (std::size_t feed = bytes.find('\n'); feed != std::string_view::npos;
             feed = bytes.find('\n')) {
            if (pending.empty()) {
                add(bytes.substr(0, feed + 1), line);
            } else {
                pending.append(bytes.substr(0, feed + 1));
                add(pending, line);
                pending.clear();
            }
            bytes.remove_prefix(feed + 1);
        }
        pending.append(bytes);
    }
    // A last line without a line feed is still read, with the time of the last captured piece.
    if (!pending.empty() && !captured.empty()) {
        add(pending, captured.back());
    }
    // A capture that is one JSON array is read as its elements, as the other
    // readers of a capture read it; they were all printed at that one moment.
    if (lines.values.size() == 1 && !other_text && lines.values.front().is_array()) {
        // The array is itself an element of lines.values, so it is moved out before that vector is
        // overwritten; the time is copied for the same reason. An array of three elements gives
        // three values with one shared time, an empty array gives none.
        Json whole = std::move(lines.values.front());
        TimedLines::Time time = lines.times.front();
        lines.values = std::move(whole.get_ref<Json::array_t&>());
        lines.times.assign(lines.values.size(), time);
    }
    return lines;
}

// Searches linearly by id and appends when nothing matches. The reference is into the vector, so a
// later call that appends may invalidate it.
ToolTiming& tool_record_for(std::vector<ToolTiming>& records, std::string_view id) {
    for (ToolTiming& record : records) {
        if (record.id == id) {
            return record;
        }
    }
    records.push_back(ToolTiming{.id = std::string(id)});
    return records.back();
}

// A call without a start is left out. One without an end runs until the process ended, or is left
// out when that duration is unknown too. An end before the start gives an empty interval, so start
// 900 and end 400 become (900, 900).
std::vector<std::pair<Millis, Millis>> tool_intervals(std::span<const ToolTiming> records,
                                                      std::optional<Millis> process_duration) {
    std::vector<std::pair<Millis, Millis>> intervals;
    for (const ToolTiming& record : records) {
        if (!record.start) {
            continue;
        }
        std::optional<Millis> end = record.end ? std::optional(record.end->elapsed_ms)
                                               : process_duration;
        if (!end) {
            continue;
        }
        Millis start = record.start->elapsed_ms;
        intervals.emplace_back(start, std::max(start, *end));
    }
    return intervals;
}

// Length covered by the intervals, overlaps counted once: (0, 100), (50, 120) and (200, 250) merge
// to (0, 120) and (200, 250), which gives 170. Taken by value because sorting by start is what
// lets one pass do the merging.
Millis union_length(std::vector<std::pair<Millis, Millis>> intervals) {
    std::sort(intervals.begin(), intervals.end());
    Millis total = 0;
    std::optional<std::pair<Millis, Millis>> current;
    for (const auto& interval : intervals) {
        if (current && interval.first <= current->second) {
            current->second = std::max(current->second, interval.second);
            continue;
        }
        if (current) {
            total = usage::saturating_add(total, current->second - current->first);
        }
        current = interval;
    }
    if (current) {
        total = usage::saturating_add(total, current->second - current->first);
    }
    return total;
}

// Model time is collected as segments that open at a turn start or tool end and close at a tool
// start or turn end. With a turn start at 0, tool from 300 to 900, text at 1400 and turn end at
// 1500, the segments are (0, 300) and (900, 1400). Tool start is handled before tool end so that a
// line with both closes the old segment and then opens a new one.
void TimingScan::add(const Json& line, Millis t, std::string_view observed_at) {
    const Json* blocks = blocks_of(line);
    if (markers_ != TurnMarkers::none && is_turn_start(line, markers_)) {
        // In the step family several starts can occur; the first one stays the turn's start, while
        // later ones may only open a segment when none is open.
        if (!turn_start_) {
            turn_start_ = t;
        }
        if (!segment_start_) {
            segment_start_ = t;
        }
    }
    if (is_output(line, blocks)) {
        last_output_ = t;
        if (!first_output_) {
            first_output_ = t;
        }
        activity_ = true;
        output_in_segment_ = true;
    }
    if (is_tool_start(line, blocks)) {
        activity_ = true;
        // When tools run in parallel, the second start finds no open segment and adds nothing.
        if (segment_start_) {
            segments_.emplace_back(*segment_start_, t);
            segment_start_.reset();
        }
        output_in_segment_ = false;
    }
    // Each further tool end moves the segment's start: with ends at 900 and 1000 the model's time
    // counts from 1000. Without a turn start no segment is opened.
    if (is_tool_end(line, blocks) && turn_start_) {
        segment_start_ = t;
        output_in_segment_ = false;
    }
    if (markers_ != TurnMarkers::none && is_turn_end_line(line, markers_ == TurnMarkers::step)) {
        turn_end_seen_ = true;
        // A segment without output is dropped, and one with output ends at the last output, not at
        // this line. The max covers output that came before the turn start: output at 100 and a
        // start at 200 give an empty segment instead of a negative one.
        if (segment_start_ && output_in_segment_) {
            segments_.emplace_back(*segment_start_, std::max(last_output_, *segment_start_));
        }
        segment_start_.reset();
        output_in_segment_ = false;
    }
    read_tool_records(line, blocks, TimedLines::Time{t, observed_at}, records_);
}

// Callable only on an rvalue because it moves segments_ away; the scan must not be used
// afterwards.
TurnTimings TimingScan::finish(std::vector<ActionEvent>& events, Status status,
                               std::optional<Millis> process_duration, bool mark_observed) && {
    const bool stopped = status_at_or_after_timeout(status);
    // A stopped run may never print its turn end, so the open segment is closed here by the same
    // rule. After a seen turn end segment_start_ is empty, so nothing is counted twice.
    if (stopped && segment_start_ && output_in_segment_) {
        segments_.emplace_back(*segment_start_, std::max(last_output_, *segment_start_));
    }

    const ToolCallStatus unended =
        status == Status::timeout ? ToolCallStatus::timeout : ToolCallStatus::interrupted;
    for (ActionEvent& event : events) {
        if (event.kind != "tool_call" || !event.tool_call_id) {
            continue;
        }
        const ToolTiming* record = records_.find(*event.tool_call_id);
        if (record == nullptr) {
            continue;
        }
        // The record replaces whatever timing the event had, also with nothing where a mark is
        // missing. Events without a record were skipped above and keep theirs.
        event.started_at = record->start ? std::optional(record->start->stamp) : std::nullopt;
        event.finished_at = record->end ? std::optional(record->end->stamp) : std::nullopt;
        event.duration_ms.reset();
        if (record->start && record->end) {
            Millis from = record->start->elapsed_ms;
            Millis to = record->end->elapsed_ms;
            event.duration_ms = to > from ? to - from : 0;
        }
        // A status that was read wins; a call with a start but no end takes `unended`, whatever
        // the run's status. Otherwise the status is cleared, which later keeps `complete` false.
        if (record->status) {
            event.status = record->status;
        } else if (record->start && !record->end) {
            event.status = unended;
        } else {
            event.status.reset();
        }
        if (mark_observed && record->start) {
            event.timing_source = TimingSource::stdout_observed;
        }
    }

    TurnTimings timings;
    auto intervals = tool_intervals(records_.list(), process_duration);
    Millis tool_union = union_length(intervals);
    // Model, tool and first-token times need a turn start to refer to. The tool time is also given
    // as observed_tool_ms below, which needs only one started call and so works without turn
    // markers.
    if (turn_start_) {
        timings.model_ms = union_length(std::move(segments_));
        timings.tool_ms = tool_union;
        if (first_output_) {
            timings.time_to_first_token_ms = *first_output_ > *turn_start_ ? *first_output_ - *turn_start_ : 0;
        }
    }
    bool any_start = std::any_of(records_.list().begin(), records_.list().end(),
                                 [](const ToolTiming& r) { return r.start.has_value(); });
    if (any_start) {
        timings.observed_tool_ms = tool_union;
    }
    // A completed or failed call must have an end and a duration, while an interrupted or
    // timed-out one passes with start and status alone. With no tool calls the check holds.
    bool calls_timed = std::all_of(events.begin(), events.end(), [](const ActionEvent& e) {
        if (e.kind != "tool_call") {
            return true;
        }
        if (!e.tool_call_id || !e.started_at || !e.status) {
            return false;
        }
        bool ended = *e.status == ToolCallStatus::completed || *e.status == ToolCallStatus::failed;
        return !ended || (e.finished_at && e.duration_ms);
    });
    // Complete needs a turn start, some output or tool start, a proper end (a turn-end line or a
    // stopped run), and every tool call timed.
    timings.complete = turn_start_ && activity_ &&
                       ((markers_ != TurnMarkers::none && turn_end_seen_) || stopped) && calls_timed;
    return timings;
}

TurnTimings timings_from_timed_lines(std::vector<ActionEvent>& events, const TimedLines& lines,
                                     Status status, std::optional<Millis> process_duration,
                                     TurnMarkers markers, bool mark_observed) {
    TimingScan scan(markers);
    for (std::size_t i = 0; i < lines.values.size(); ++i) {
        scan.add(lines.values[i], lines.times[i].elapsed_ms, lines.times[i].observed_at);
    }
    return std::move(scan).finish(events, status, process_duration, mark_observed);
}

TurnTimings timings_from_output(std::vector<ActionEvent>& events,
                                std::span<const CapturedLine> captured,
                                Status status, std::optional<Millis> process_duration,
                                TurnMarkers markers, bool mark_observed) {
    TimedLines lines = timed_lines_of(captured);
    return timings_from_timed_lines(events, lines, status, process_duration, markers,
                                    mark_observed);
}

}  // namespace tavrin_core::domain::events
