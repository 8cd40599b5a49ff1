#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/history/history_line.hpp"
#include "domain/history/history_run.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::history {

// The runs of one session log, in the order of their run lines, each with the
// events logged before it under its id (ascending `index`, file order for
// equal ones). Lines that cannot be used are dropped without a word; lines
// that are not tagged objects print, once per process, a warning naming the
// first such file. Fails with HistoryAccess when the file cannot be read or
// is not UTF-8.
std::expected<std::vector<domain::history::HistoryRun>, run::RunError>
read_history_file(const std::filesystem::path& path);

// The same runs handed to `on_run` one at a time, each as soon as its run
// line is read, so that a caller that keeps only what it needs reads a log
// of any length in memory that does not grow with it (the events of a run
// are held only until its run line). On a failure, the runs handed over
// already belong to a log that cannot be read and are to be dropped.
std::expected<void, run::RunError>
for_each_history_run(const std::filesystem::path& path,
                     const std::function<void(domain::history::HistoryRun&&)>& on_run);

// The usable lines of a log's text, in order; sets `unmigrated` when a line
// is JSON but not an object with a string `type`.
std::vector<domain::history::HistoryLine> collect_lines(std::string_view text, bool& unmigrated);

// One line (without its line end) as a history line, or nothing; sets
// `unmigrated` as `collect_lines` does.
std::optional<domain::history::HistoryLine> parse_history_line(std::string_view line, bool& unmigrated);

}  // namespace tavrin_core::io::history
