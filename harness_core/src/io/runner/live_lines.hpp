#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/history/run_id.hpp"
#include "io/history/history_writer.hpp"
#include "io/run/event_sink.hpp"
#include "io/runner/output_reading.hpp"

namespace tavrin_core::io::runner {

// Where the events of one live harness turn go. Owned by the job that
// follows the turn, for as long as the turn runs.
struct LineContext {
    // Reads each line once, for the events it completes now and for the
    // turn's result later (`OutputReading::finish`).
    OutputReading reading{OutputShape{}};
    // The run's history and the job's history id, when the run keeps one.
    const history::HistoryWriter* history = nullptr;
    domain::history::RunId history_id{};
    std::string harness{};  // the harness identity named in records, warnings and sink calls
    // The event indexes already in the history, so the job's final write
    // leaves them out.
    std::set<std::uint64_t> written{};
    run::EventSink* sink = nullptr;  // borrowed
};

// Takes one live standard-output line (its raw bytes, line end included when
// it had one, and when it was cut): the events it completes are written to
// the history (a failed write is a warning) and handed to the sink, in
// order. True when the sink asked to stop; the line's remaining events are
// then dropped. A line that is not one JSON value adds no event.
bool on_stdout_line(LineContext& context, std::string_view line, std::optional<LineTime> time = std::nullopt);

}  // namespace tavrin_core::io::runner
