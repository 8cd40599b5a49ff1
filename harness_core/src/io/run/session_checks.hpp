#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/history/session_record.hpp"
#include "fs/open_dir.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

// What a run request says about a named session.
struct SessionRequest {
    std::optional<std::string> name{};            // --session
    std::optional<std::filesystem::path> dir{};  // --session-dir
};

// The run's shape, as the run driver decided it.
struct SessionRunShape {
    bool batch = false;    // more than one prompt
    bool chain = false;    // the selection is a fallback priority chain
    bool control = false;  // the turn is driven under --control
};

// A named session resolved for one run: which selected identity it is bound
// to and whether the run continues the stored conversation.
struct NamedSession {
    std::string name;     // as the request gave it
    std::string harness;  // the bound identity's text
    std::filesystem::path project;
    std::filesystem::path store_dir;
    std::filesystem::path store_file;
    // The record's folder as it was read, held open for the record's
    // update; none when it was not there or not ours alone.
    std::optional<platform::fs::OpenDir> store_folder;
    std::optional<domain::history::SessionRecord> record;
    std::optional<std::string> token;  // set only when continuing
    bool continuing = false;
};

// Passes unless `fork` is asked and the first selected harness cannot fork:
// then ForkUnsupported with its id and the fork-capable ids.
std::expected<void, RunError> check_fork_support(bool fork,
                                                          std::span<const domain::harness::HarnessDescriptor* const> selected);

// Nothing when the request names no session (the store is not touched).
// Otherwise binds the session to one of the selected identities (validated
// texts, in selection order) and reads its stored record under `project`.
// A stored record that is missing, unreadable, outdated, of another project,
// or whose token could not be passed safely on a command line starts a new
// conversation. Fails with SessionWithBatch, SessionDirNotUtf8,
// SessionStoreUnresolved, SessionProjectInvalid, SessionUnsupported,
// SessionNeedsSingleHarness, SessionHarnessMismatch or
// SessionNotResumableUnderControl. Starting a new conversation under
// --control on a mechanism that cannot resume prints one warning.
std::expected<std::optional<NamedSession>, RunError> resolve_named_session(
    const SessionRequest& request, std::span<const std::string> identities, SessionRunShape shape,
    const std::filesystem::path& project);

// Passes without a session or without an explicitly chosen format; else the
// bound harness must print its session id in that format, or
// SessionOutputFormat.
std::expected<void, RunError> check_session_output_format(const std::optional<NamedSession>& session,
                                                                   std::optional<domain::config::OutputFormat> format);

}  // namespace tavrin_core::io::run
