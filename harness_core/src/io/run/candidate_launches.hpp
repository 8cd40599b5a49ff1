#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/file_config.hpp"
#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/harness/control_shape.hpp"
#include "io/run/binary_overrides.hpp"
#include "io/run/candidate_entry.hpp"
#include "io/run/candidates.hpp"
#include "io/run/invocation.hpp"
#include "io/run/launch_plan.hpp"
#include "io/run/run_error.hpp"
#include "io/run/side_files.hpp"
#include "io/run/variant_env.hpp"
#include "io/runner/launch_spec.hpp"

namespace tavrin_core::domain::structured {
struct CompiledSchema;
}

namespace tavrin_core::io::run {

// What the walk over a run's candidates reads of the prepared run. Every
// reference must outlive the call.
struct LaunchInputs {
    const domain::config::FileConfig& config;
    const std::filesystem::path& cwd;
    const BinaryOverrides& bins;
    const LaunchPlan* plan = nullptr;
    const EnvPairs& env;  // the run-wide additions, applied last
    const std::optional<std::string>& system;
    const domain::structured::CompiledSchema* schema = nullptr;
    bool history = false;  // the run records history
    bool live = false;     // history, streaming or events
    std::optional<domain::config::OutputFormat> output_format{};
    domain::config::PermissionMode mode = domain::config::PermissionMode::default_;
    std::optional<domain::harness::ControlShape> control_mechanism{};
    std::optional<std::string> session_identity{};  // the identity a named session is bound to
    std::optional<std::string> session_token{};     // the token it continues
    std::optional<std::string> reasoning{};         // the request's
    std::span<const std::string> args{};            // the request's
    std::optional<std::string> resume{};
    bool fork = false;
    std::optional<std::uint64_t> timeout{};
    domain::config::Knob timeout_knob = domain::config::Knob::flag;
    std::optional<std::filesystem::path> request_cwd{};
    bool dry_run = false;
    bool batch = false;
    std::string_view run_tag{};  // names the run's private temporary files
};

// One entry per candidate in candidate order, and one plan and launch per
// job in job order; under turn control, the built prompt of each job entry.
struct CandidateLaunches {
    std::vector<CandidateEntry> entries;
    std::vector<InvocationPlan> plans;
    std::vector<runner::LaunchSpec> jobs;
    std::vector<std::optional<std::string>> controlled_prompts;
};

// Decides each candidate, in order: planned in a dry run; skipped when its
// program is missing or its credentials directory does not exist;
// otherwise a job with its command line, environment and deadline, long
// prompts staged in `staged`. Fails with HistoryFormat, ReasoningNeedsModel,
// TimeoutTooLarge, PromptFileWrite or a variant-environment error, which end
// the whole run.
std::expected<CandidateLaunches, RunError> plan_candidates(std::span<const Candidate> candidates,
                                                           const LaunchInputs& inputs, StagedFiles& staged);

}  // namespace tavrin_core::io::run
