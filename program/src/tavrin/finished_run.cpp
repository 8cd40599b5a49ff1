/*
 * Turns a parsed run report into the flat record kept of one finished run. The record's builder
 * drives most of the rest: it settles the history ids, takes timing from the selected result's
 * telemetry, and gets one attempt per result and one pair per candidate passed over. Results,
 * history ids and the selection are tied together only by position, so all must keep the report's
 * order. The two questions about the report's control section stand apart and add nothing to the
 * record. No state is kept between calls.
 */
#include "tavrin/finished_run.hpp"

#include <deque>
#include <limits>

#include "io/history/history_reader.hpp"
#include "io/run/without_work.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "text/utf8.hpp"

namespace quorvel::tavrin {
namespace {

using tavrin_core::domain::usage::Millis;

std::optional<std::uint64_t> narrow(const std::optional<Millis>& value)
{
    // A count that does not fit becomes none, because the cast would wrap it: 2^64 would come out
    // as 0 and read as a real measurement.
    if (!value || *value > std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*value);
}

// The parent of `path`, or none at a root or an empty path, where there is
// no further ancestor.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path)
{
    // The root must be caught here, since `parent_path()` of `/` is `/` again and the climb would
    // seem to succeed. A bare file name passes and gives an empty parent, which then has none
    // itself.
    if (path.empty() || (path.has_root_path() && !path.has_relative_path())) {
        return std::nullopt;
    }
    return path.parent_path();
}

}  // namespace

RunTiming run_timing(const report::RunResult& result)
{
    if (!result.telemetry) {
        return {};
    }
    if (const auto* measured = std::get_if<report::ProviderMeasuredTelemetry>(&*result.telemetry)) {
        // Filled by position, so the order must follow the fields of `RunTiming`: the durations
        // share one type, and swapping two would still compile.
        return RunTiming{narrow(measured->model_ms), narrow(measured->tool_ms),
                         narrow(measured->time_to_first_token_ms), measured->started_at, measured->finished_at};
    }
    if (const auto* partial = std::get_if<report::PartialInvocationTelemetry>(&*result.telemetry)) {
        RunTiming timing;
        timing.started_at = partial->started_at;
        return timing;
    }
    return {};
}

std::optional<ObservedAddress> control_address(const report::RunReport& report)
{
    if (!report.control || !report.session) {
        return std::nullopt;
    }
    // A socket at `/run/s/ab/c.sock` gives `/run/s/ab`, then `/run/s` as the directory. One at
    // `/c.sock` reaches the root on the first step and gives no address.
    const auto parent = parent_of(report.control->socket);
    const auto grandparent = parent ? parent_of(*parent) : std::nullopt;
    if (!grandparent) {
        return std::nullopt;
    }
    std::string dir = grandparent->string();
    // A path may hold bytes that are not UTF-8; such a directory gives no address.
    if (!platform::text::is_valid_utf8(dir)) {
        return std::nullopt;
    }
    return ObservedAddress{report.session->name, std::move(dir)};
}

bool redirected(const report::RunReport& report)
{
    if (!report.control) {
        return false;
    }
    for (const auto& event : report.control->interrupts) {
        if (event.redirected()) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> load_history_ids(const report::RunReport& report)
{
    const std::size_t count = report.results.size();
    if (!report.history_file || count == 0) {
        return {};
    }
    struct Logged {
        std::string harness_id;
        std::string history_id;
    };
    // A sliding window over the log: with three results and five logged runs, it ends holding the
    // third, fourth and fifth, oldest first.
    std::deque<Logged> last;
    auto read = tavrin_core::io::history::for_each_history_run(
        *report.history_file, [&](tavrin_core::domain::history::HistoryRun&& run) {
            last.push_back(Logged{run.harness_id(), run.record.history_id.fmt()});
            if (last.size() > count) {
                last.pop_front();
            }
        });
    // A read that failed part way discards what was gathered, since the window may not hold the
    // log's last runs.
    if (!read || last.size() < count) {
        return {};
    }
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // One mismatch drops the whole list, as the tail may then belong to another run. Results
        // `a`, `b` against a tail of `b`, `a` give no ids.
        if (last[i].harness_id != report.results[i].harness_id) {
            return {};
        }
        ids.push_back(std::move(last[i].history_id));
    }
    return ids;
}

std::vector<std::string> history_ids_of(const report::ParsedRun& run)
{
    // A list that is present but empty still counts as told, so the log is not searched; an
    // in-process run leaves one when a result has no id.
    return run.history_ids ? *run.history_ids : load_history_ids(run.report);
}

std::vector<quorvel::report::CandidateAttempt> candidate_attempts(std::span<const report::RunResult> results,
                                                                  std::optional<std::size_t> selection,
                                                                  std::span<const std::string> history_ids)
{
    std::vector<quorvel::report::CandidateAttempt> attempts;
    attempts.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const report::RunResult& result = results[i];
        // An empty `selection` equals no index, so without a selected result no attempt is marked
        // as `ran`.
        quorvel::report::CandidateAttempt attempt{
            .harness = result.harness,
            .harness_id = result.harness_id,
            .variant = result.variant,
            .model = result.model,
            .status = std::string(tavrin_core::domain::events::word(result.status)),
            .available = result.available,
            .ran = selection == i,
            .failure_kind = std::nullopt,
            .failure_kind_source = result.failure_kind_source,
            .exit_code = result.exit_code,
            .duration_ms = narrow(result.duration_ms),
            // Where the result gives no error, the harness's own words for a
            // run that failed, so that a report of the failed turn says what
            // each harness said.
            .error = tavrin_core::io::run::candidate_error(result),
            .session_id = result.session_id,
            .history_id = std::nullopt,
            .usage = report::present_usage(result.usage),
        };
        if (result.failure_kind) {
            attempt.failure_kind = std::string(tavrin_core::domain::signals::word(*result.failure_kind));
        }
        // `history_ids` may be empty or shorter than the results; attempts beyond its end keep no
        // id.
        if (i < history_ids.size()) {
            attempt.history_id = history_ids[i];
        }
        attempts.push_back(std::move(attempt));
    }
    return attempts;
}

std::vector<quorvel::report::FellThrough> fall_through_pairs(std::span<const report::FallThrough> fell_through)
{
    std::vector<quorvel::report::FellThrough> pairs;
    pairs.reserve(fell_through.size());
    for (const auto& entry : fell_through) {
        pairs.push_back({entry.harness, std::string(tavrin_core::io::run::word(entry.reason))});
    }
    return pairs;
}

provider::FinishedRunRecord finished_run_record(const report::ParsedRun& run, quorvel::report::TelemetryRole role,
                                                const std::optional<quorvel::report::JudgePosture>& posture)
{
    // Fetched once and used for both the record's own id and its attempts, so the two agree and
    // the log is read at most once.
    const std::vector<std::string> history = history_ids_of(run);
    const report::RunResult* result = run.selected();
    const RunTiming timing = result != nullptr ? run_timing(*result) : RunTiming{};
    const report::Supplemental& extra = run.supplemental;

    provider::FinishedRunRecord record;
    // Each timing field falls back by itself, so one record can mix both sources: partial
    // telemetry gives the start while the durations come from `extra`. Presence decides, not
    // value, so a measured 0 is kept.
    record.model_ms = timing.model_ms ? timing.model_ms : extra.model_ms;
    record.tool_ms = timing.tool_ms ? timing.tool_ms : extra.tool_ms;
    record.time_to_first_token_ms =
        timing.time_to_first_token_ms ? timing.time_to_first_token_ms : extra.time_to_first_token_ms;
    record.started_at = timing.started_at ? timing.started_at : extra.started_at;
    record.finished_at = timing.finished_at ? timing.finished_at : extra.finished_at;
    // Without a selected result, usage and session id stay unset, and only the report's fallback
    // section can still name what ran.
    if (result != nullptr) {
        record.usage = result->usage;
        record.session_id = result->session_id;
        record.ran = result->harness_id;
    } else if (run.report.fallback) {
        record.ran = run.report.fallback->ran;
    }
    // The bound check also covers an empty `history`, where the supplemental id is used instead.
    if (run.selection && *run.selection < history.size()) {
        record.history_id = history[*run.selection];
    } else {
        record.history_id = extra.history_id;
    }
    if (run.report.fallback) {
        record.fell_through = fall_through_pairs(run.report.fallback->fell_through);
    }
    record.candidates = candidate_attempts(run.report.results, run.selection, history);
    record.history_file = run.report.history_file;
    record.role = role;
    if (role == quorvel::report::TelemetryRole::judge) {
        record.posture = posture;
    }
    return record;
}

}  // namespace quorvel::tavrin
