#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/config/permission_mode.hpp"
#include "domain/events/action_event.hpp"
#include "domain/history/history_index_entry.hpp"
#include "domain/history/history_labels.hpp"
#include "domain/history/run_id.hpp"
#include "io/run/run_result.hpp"

namespace tavrin_core::io::history {

// A failed history write: the operating system's text, or the writer's own.
struct HistoryIoError {
    std::string message;

    bool operator==(const HistoryIoError&) const = default;
};

// The history directory: `explicit_dir` when given and not empty, else
// `tavrin/history` under the per-user local state folder; nothing when
// neither exists.
std::optional<std::filesystem::path> resolve_history_dir(std::optional<std::string_view> explicit_dir);

// Why a live event was not fully recorded: its log line, or only its index
// entry, could not be written.
struct EventAppendError {
    enum class Stage { log, index };
    Stage stage;
    std::string message;
};

// The writer of one run's history: its session log (private to this
// process), the shared dated index segments, and an optional pointer file.
// The files only ever grow. The session log and the index segments stay
// open from their first append to the end of the run; a torn last line is
// ended when a file is opened, and again only when the file has changed
// since this writer's last line. Appends from the job threads are taken one
// at a time.
class HistoryWriter {
public:
    HistoryWriter(HistoryWriter&&) noexcept;
    HistoryWriter& operator=(HistoryWriter&&) noexcept;
    ~HistoryWriter();

    // Creates the store and project directories (0700) and names this run's
    // log `<project slug>/<session slug>-<YYYYMMDDTHHMMSSZ>-<pid>.jsonl`,
    // without creating it. The store's folders are checked to be this
    // user's alone (`platform::fs::open_state_dir`) and held open: every
    // file of the run is reached through them, whatever becomes of their
    // paths. Fails with the OS error of a directory (its refusal, for one
    // that is not ours alone), or with "`{project slug}/{stem}` cannot name
    // a session file in the store".
    static std::expected<HistoryWriter, HistoryIoError> open(const std::filesystem::path& history_dir,
                                                             const std::filesystem::path& working_dir,
                                                             std::string_view session_name,
                                                             domain::history::HistoryLabels labels);

    // Pointer lines go to `path` from now on.
    void set_pointer_file(std::filesystem::path path) { pointer_file_ = std::move(path); }

    // Mints a job's history id and, with a pointer file, appends the job's
    // pointer line. Never fails: the first failure of a run prints one
    // warning and stops pointer lines for the rest of the run.
    domain::history::RunId append_pointer_line(std::string_view harness_identity) const;

    // Appends one event of a running job (version "1.1", or "1.9" when it
    // carries a timing source) and its index entry.
    std::expected<void, EventAppendError> append_event(const domain::history::RunId& history_id,
                                                       std::string_view harness_identity,
                                                       const domain::events::ActionEvent& event) const;

    // Appends a finished job: its events not in `already_written` (by
    // `index`, stably), its run line, then their index entries. Writes
    // nothing and fails with "new history run lacks complete v1.0 telemetry"
    // when the run does not meet the 1.x rules; otherwise fails with the
    // first write's error (no index entry of the job is written when a log
    // line fails).
    std::expected<void, HistoryIoError> append_run(const domain::history::RunId& history_id,
                                                   domain::config::PermissionMode permission_mode,
                                                   std::optional<std::string> model, std::string_view prompt,
                                                   const run::RunResult& result,
                                                   const std::set<std::uint64_t>& already_written = {}) const;

    const std::filesystem::path& history_dir() const { return history_dir_; }
    const std::filesystem::path& session_log_path() const { return session_log_path_; }
    const std::string& session_path() const { return session_path_; }
    const std::string& stem() const { return stem_; }
    const std::string& session_slug() const { return session_slug_; }
    const std::string& project() const { return project_; }
    const std::string& project_slug() const { return project_slug_; }
    const std::optional<std::filesystem::path>& pointer_file() const { return pointer_file_; }
    const domain::history::HistoryLabels& labels() const { return labels_; }

private:
    struct OpenFiles;

    HistoryWriter();

    // The name of the dated index segment for a job's run entry or event
    // entries, in the store's index folder.
    std::string index_segment(const domain::history::RunId& id, bool run) const;
    // Appends whole index lines (each ended by a line feed) to `segment`
    // with one write, ending a torn last line first.
    std::expected<void, HistoryIoError> append_index_lines(const std::string& segment, std::string lines) const;
    std::expected<void, HistoryIoError> append_index_entry(const domain::history::HistoryIndexEntry& entry) const;
    std::expected<void, HistoryIoError> write_pointer_line(const domain::history::RunId& history_id,
                                                           std::string_view harness_identity) const;

    std::filesystem::path history_dir_;
    std::filesystem::path session_log_path_;
    std::string session_path_;
    std::string stem_;
    std::string session_slug_;
    std::string project_;
    std::string project_slug_;
    std::optional<std::filesystem::path> pointer_file_;
    domain::history::HistoryLabels labels_;
    // Shared by the job threads: the first failed pointer line wins the
    // exchange and is the only one to warn.
    std::unique_ptr<std::atomic<bool>> pointer_failed_ = std::make_unique<std::atomic<bool>>(false);
    std::unique_ptr<OpenFiles> files_;
};

}  // namespace tavrin_core::io::history
