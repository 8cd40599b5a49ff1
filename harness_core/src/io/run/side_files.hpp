#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/file_config.hpp"
#include "domain/config/permission_mode.hpp"
#include "io/run/session_checks.hpp"
#include "io/history/history_writer.hpp"
#include "io/run/candidate_entry.hpp"
#include "io/run/fallback_report.hpp"
#include "io/run/invocation.hpp"
#include "io/run/run_error.hpp"
#include "io/run/run_request.hpp"
#include "io/run/run_result.hpp"
#include "io/run/session_report.hpp"

namespace tavrin_core::io::run {

// A prompt or system prompt longer than this many bytes leaves the command
// line when the harness offers another way.
inline constexpr std::size_t inline_prompt_limit = 65536;

// A text unique to one run of this process, so two runs (in-process turns
// run side by side) never share a temporary file name.
std::string run_file_tag();

// The run's staged prompt files; each is deleted when the list is dropped,
// on every way out of the run. Deleting failures are ignored.
class StagedFiles {
public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    StagedFiles(StagedFiles&&) = default;
    StagedFiles& operator=(StagedFiles&&) = default;
    ~StagedFiles();

    void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    std::vector<std::filesystem::path> paths_;
};

// The request's inline system prompt, else the text of its system-prompt
// file ("-": standard input), else nothing. Fails with SystemPromptFileRead.
std::expected<std::optional<std::string>, RunError> resolve_system_prompt(const RunRequest& request);

// Moves what is too long for job `job_index`'s command line elsewhere: a
// long system prompt into a private temporary file when the harness takes a
// system-prompt file, the prompt onto standard input when the harness reads
// it there. Warns when a long text has to stay on the command line. Fails
// with PromptFileWrite when the file cannot be written.
std::expected<void, RunError> stage_prompt_files(InvocationPlan& plan, const std::optional<std::string>& system,
                                                 std::size_t job_index, std::string_view run_tag,
                                                 StagedFiles& staged);

// Writes `{stem}.stdout` and `{stem}.stderr` for every result into `dir`
// (created with its parents), the stem being the registry id, or
// `{id}-{position}` when two results share it. Fails with OutputWrite at
// the first failure; files already written stay.
std::expected<void, RunError> write_captured_output(const std::filesystem::path& dir,
                                                    std::span<const RunResult> results);

// Opens the run's history: labels checked (even with history off) and laid
// over the configuration's, then, unless this is a dry run or history is
// off, the session log under the resolved directory with the pointer file.
// A directory that cannot be resolved or opened is a warning and no
// history. Fails with HistoryLabelInvalid.
std::expected<std::optional<history::HistoryWriter>, RunError> open_history(
    const RunRequest& request, const domain::config::FileConfig& config, const std::filesystem::path& cwd,
    std::span<const std::string> prompts);

// One history pointer per candidate identity, each minted (with its
// pointer line) before anything runs; none without history.
std::vector<HistoryPointer> history_pointers(const history::HistoryWriter* history,
                                             std::span<const std::string> identities);

// Appends the run record of every result that received a history id;
// `written[i]`, when given, holds the events of result i already written
// live. A failure is a warning naming the harness. Gives, per result, the
// history id under which its run is now in the log (none when it is not).
std::vector<HistoryPointer> record_history_run(const history::HistoryWriter* history, domain::config::PermissionMode mode,
                        std::string_view first_prompt, std::span<const RunResult> results,
                        std::span<const HistoryPointer> pointers,
                        std::span<const std::set<std::uint64_t>> written = {});

// The session log's path made absolute without touching the disk.
std::string history_file_text(const history::HistoryWriter& history);

// The result that feeds a named session: the one the fallback chain ran
// (none when none ran), else the first.
RunResult* session_result(std::span<RunResult> results, const std::optional<FallbackReport>& fallback);

// The run report's session section for `session`, fed by `result` (the
// session's own harness when none ran). Outside a dry run, a result with a
// session id rewrites the store record for the identity that ran, with
// `reported_usage` (a warning when that is not the bound one, or when the
// write fails); a result without one, or no result because every candidate
// fell through, leaves the store alone and warns, naming the session as
// `knob` says its caller's users know it. None without a session.
std::optional<SessionReport> store_session(const std::optional<NamedSession>& session,
                                           const RunResult* result,
                                           const std::optional<domain::usage::Usage>& reported_usage, bool dry_run,
                                           domain::config::Knob knob);

// `path` made absolute without touching the disk, or as given.
std::filesystem::path absolute_or_given(const std::filesystem::path& path);

// ControlSocketOpen for `path` with `cause`.
RunError control_socket_error(const std::filesystem::path& path, std::string cause);

}  // namespace tavrin_core::io::run
