#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "config/run_plan.hpp"
#include "engine/engine.hpp"
#include "engine/note_channel.hpp"
#include "engine/observer.hpp"
#include "engine/outcome.hpp"
#include "provider/provider.hpp"
#include "report/report.hpp"

namespace quorvel::engine {

// The check of the completion criterion (with any criteria notes added).
struct DoneWhenCheck {
    std::string criterion;
    bool satisfied = false;
};

// The result of one eval: `passed` for a boolean eval, `score` for a
// numeric one.
struct EvalOutcome {
    std::string criterion;
    std::string reason;
    report::JudgeKind kind = report::JudgeKind::boolean;
    std::optional<bool> passed;
    std::optional<double> score;
};

// A run that did not fail.
struct RunOutcome {
    report::Report report;
    std::vector<EvalOutcome> evals;
    std::optional<DoneWhenCheck> done_when;
    std::uint32_t max_turns = 0;  // the turn cap in force
    bool completed = false;
    bool hit_max_turns = false;
};

// A failed run, from which the failure report is written.
struct RunFailure {
    cli::CliError error;
    std::optional<report::Telemetry> telemetry;
    std::vector<report::SpawnedProcess> processes;
    std::vector<report::JudgedTurn> judge_decisions;
};

// What a caller may add to a plan: an observer (none means `observer::noop`
// and no live harness actions), a note inbox and a spawn hook.
struct RunOptions {
    std::optional<RunObserver> observer;
    std::optional<notes::NoteInbox> inbox;
    std::shared_ptr<spawn::SpawnHook> spawn_hook;
};

// Carries one run from the plan to the report: builds the provider tree,
// runs the conversation, the done-when check, the evals and the assessment.
// Fails when the provider cannot be built or a provider request fails.
std::expected<RunOutcome, RunFailure> run(config::RunPlan plan, RunOptions options = {});

// As `run`, with a provider tree built by the caller.
std::expected<RunOutcome, RunFailure> run_with_provider(const config::RunPlan& plan, provider::Provider& provider,
                                                        RunOptions options = {});

// Runs the conversation loop, then settles the note inbox with a reason
// that says how the conversation ended.
std::expected<ConversationOutcome, provider::ProviderError> converse(Engine& engine,
                                                                     const config::ConversationSettings& settings,
                                                                     bool observed, const RunObserver& observer);

// Judges `criterion` with the run's evidence. Fails with the provider's
// error.
provider::Result<report::JudgeVerdict> judge_boolean(Engine& engine, std::string_view criterion,
                                                     provider::Transcript transcript);

// As `judge_boolean` on a scale; a scale running from a larger minimum to a
// smaller maximum is refused before anything is asked.
provider::Result<report::JudgeVerdict> judge_numeric(Engine& engine, std::string_view criterion, double min,
                                                     double max, provider::Transcript transcript);

// The closing assessment for `prompt`.
provider::Result<provider::AssessmentReply> assess(Engine& engine, std::string_view prompt,
                                                   provider::Transcript transcript);

}  // namespace quorvel::engine
