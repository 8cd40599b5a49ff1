#pragma once

#include <cstdio>
#include <expected>
#include <variant>

#include "cli/cli_error.hpp"
#include "report/observation.hpp"
#include "report/record_writer.hpp"
#include "report/report.hpp"

namespace quorvel::output {

// The last line of a streamed run that did not fail: its whole report.
struct ResultLine {
    const report::Report& report;
};

// One line of `--stream` output, tagged by `type`: "event" (a worker's tool
// call, member for member the journal's `tool` observation), "judge_tool"
// (a judge's tool call, member for member the journal's observation) or
// "result". Refers to data the caller holds.
struct StreamLine {
    std::variant<report::ObservationTool, report::ObservationJudgeTool, ResultLine> line;
};

// Writes the line's members, `type` first, into an open object.
void write_members(report::ObjectWriter& object, const StreamLine& line);

// Writes the line compactly and masked to `out`, then a line break, then flushes, so
// a reader of the pipe sees each line whole the moment it is written. Fails
// with an `Io` error.
std::expected<void, cli::CliError> write(std::FILE* out, const StreamLine& line);

}  // namespace quorvel::output
