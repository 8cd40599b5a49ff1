#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/process/spawn_observer.hpp"
#include "domain/history/run_id.hpp"
#include "io/run/run_context.hpp"
#include "io/run/run_error.hpp"
#include "io/run/run_report.hpp"
#include "io/run/run_request.hpp"
#include "io/run/variant_env.hpp"

namespace tavrin_core::io::run {

// What a run hands back: its report, and when it did not succeed, the
// one-line summary of why.
struct DriveOutcome {
    RunReport report;
    std::optional<std::string> failure_summary{};  // present exactly when `failed`
    bool failed = false;
    bool streamed = false;  // the run streamed its candidates live
    // Per result of the report, the history id its run was logged under;
    // none for a result not in the history (or a run without history).
    std::vector<std::optional<domain::history::RunId>> history_ids{};
};

// "KEY=VALUE" entries split at their first "=", in order, repeats kept.
// Fails with EnvInvalid for the first entry without "=" or with an empty key.
std::expected<EnvPairs, RunError> parse_env_pairs(std::span<const std::string> entries);

// Runs `request`: resolves its settings over the merged configuration,
// checks them, wires mock hooks when asked, runs every candidate in the
// chosen mode, and finishes (harness settings put back, history and the
// named session recorded, captured output written). Harness failures are in
// the report; only a request that cannot be run, and a few file writes,
// fail with a RunError. Harness settings changed for the run are put back
// on every way out.
std::expected<DriveOutcome, RunError> drive(const RunRequest& request, RunContext context,
                                            process::SpawnObserver* observer);

// `drive` without a spawn observer: the entry for callers that run harnesses
// in-process.
std::expected<DriveOutcome, RunError> run(const RunRequest& request, RunContext context);

}  // namespace tavrin_core::io::run
