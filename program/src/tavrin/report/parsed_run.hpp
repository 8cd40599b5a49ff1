#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "provider/error.hpp"
#include "provider/provider.hpp"
#include "tavrin/report/run_report.hpp"
#include "tavrin/report/usage.hpp"

namespace quorvel::tavrin::report {

// One finished run as read: its report, the result that answered the turn
// (none when no candidate could run it), timing members the result record
// does not declare, and why the run did not answer the turn, if it did not.
struct ParsedRun {
    std::optional<std::size_t> selection;
    Supplemental supplemental;
    RunReport report;
    std::optional<provider::ProviderError> failure;
    // The history id of each result, in order, when the run that made the
    // report told them (a run in this process); otherwise they are looked up
    // in the report's history log.
    std::optional<std::vector<std::string>> history_ids{};

    // The selected result, or null.
    const RunResult* selected() const;
};

// Which result answered the turn, or why none did.
struct Selection {
    std::optional<std::size_t> index;
    std::optional<provider::ProviderError> failure;  // set exactly when `index` is not
};

// Reads the report text a `tavrin` child printed; `context` (the run's side
// name) is the context of every error. Fails, kind `protocol`, with "tavrin
// report was not valid JSON: …; got: …", "tavrin report had an unreadable
// shape: …; got: …" or the hard errors of `select_result`.
provider::Result<ParsedRun> parse_run_report(std::string_view context, std::string_view text);

// The same from a parsed value, such as the report of a stream's last line.
provider::Result<ParsedRun> read_run_report(std::string_view context, const platform::json::Value& value);

// The same for a report made in-process: nothing supplemental.
provider::Result<ParsedRun> from_core_report(std::string_view context, RunReport report);

// The result that answered: the first without a fallback chain, else the
// last result of the harness the chain ran on (the last result when none
// matches). A chain that ran nothing gives no index and its failure. Fails,
// kind `protocol`, when the report carries no results to select from.
provider::Result<Selection> select_result(std::string_view context, const RunReport& report);

// Why `result` did not answer the turn: its failure kind, else a `nonzero`
// exit that did no work (kind `other`, in the harness's own words), else a
// status other than `ok` and `nonzero`; none when it answered.
std::optional<provider::ProviderError> result_failure(std::string_view context, const RunResult& result);

// The worker's reply from the selected result: its text (empty when none),
// its usage when any member is present, its tool events; never done.
provider::AgentReply reply_from_run(const ParsedRun& run);

// `usage` unless no member of it is present.
std::optional<Usage> present_usage(const Usage& usage);

}  // namespace quorvel::tavrin::report
