#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "domain/history/history_labels.hpp"
#include "domain/history/run_id.hpp"

namespace tavrin_core::domain::history {

// A failed pointer check; shown as "not a history pointer: {message}".
struct HistoryPointerError {
    std::string message;

    std::string text() const { return "not a history pointer: " + message; }
};

// Where a job's history will be: the members a pointer line derives from the
// store, the session log and the run.
struct PointerLocation {
    std::string history_dir;
    std::string history_project;  // the log's parent directory name
    std::string history_session;  // the log's file stem
    std::string history_file;
    std::string name;
    std::string project;
    HistoryLabels labels;
};

// Derives the location of `session_file` in the store `history_dir`. Fails
// with the first broken rule: both paths and the project absolute, a
// non-empty name, a `.jsonl` log with a stem, one named project directory
// between the log and the store.
std::expected<PointerLocation, std::string> locate_session_log(const std::filesystem::path& history_dir,
                                                               const std::filesystem::path& session_file,
                                                               const std::string& name, const std::string& project,
                                                               HistoryLabels labels);

// The line a job's start appends to the pointer file, in written order.
struct HistoryPointer {
    std::string schema_version{};
    RunId history_id{};
    std::string history_dir{};
    std::string history_project{};
    std::string history_session{};
    std::string history_file{};
    std::string name{};
    std::string project{};
    std::string harness{};                // the identity up to its first `:`
    std::optional<std::string> variant{};  // what follows that `:`
    std::string harness_id{};
    std::string started{};  // whole-second RFC 3339 UTC
    HistoryLabels labels{};  // left out when empty

    bool operator==(const HistoryPointer&) const = default;

    // A version "1.0" pointer for `location`, checked by `validate`.
    static std::expected<HistoryPointer, HistoryPointerError> make(PointerLocation location, RunId history_id,
                                                                   const std::string& harness_identity,
                                                                   std::string started);

    // The pointer itself when its version is 1.x, its harness members spell
    // `harness_id`, and its path members name one session log of the store;
    // otherwise the first broken rule.
    std::expected<void, HistoryPointerError> validate() const;

    // The pointer as one compact JSON object, without a line feed.
    std::string serialize() const;
};

}  // namespace tavrin_core::domain::history
