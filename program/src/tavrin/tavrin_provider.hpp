#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/owned_cell.hpp"
#include "judging/answers.hpp"
#include "provider/provider.hpp"
#include "spawn/process_registry.hpp"
#include "tavrin/finished_run.hpp"
#include "tavrin/judge_defaults.hpp"
#include "tavrin/report/parsed_run.hpp"
#include "tavrin/turn_request.hpp"
#include "tavrin/warning.hpp"

namespace quorvel::tavrin {

// The configuration of a `tavrin` provider, fixed when it is built.
struct TavrinSettings {
    std::vector<std::string> mock_harness;
    std::optional<std::string> bin;  // the `tavrin` program to run for every turn
    // The judge side's configuration file; none: discovered per run.
    std::optional<std::filesystem::path> judge_config;
    std::optional<std::string> instructions;  // this judge's extra instructions
    bool stream = false;                      // agent turns stream their events
    bool control = false;                     // turn control is asked for
    std::optional<bool> events;               // none: the judge posture decides
};

// One side's turn control: what `agent_control`/`supervisor_control`
// report, and what the side's last recorded run showed.
struct SideControl {
    std::string label;  // "agent" or "judge", as the warning names it
    provider::ControlState state;
    std::optional<ObservedAddress> observed;
    bool redirected = false;
};

// What the last supervisor request left behind.
struct PendingJudgeRun {
    std::vector<quorvel::report::ToolEvent> events;
    std::optional<quorvel::report::JudgePosture> posture;
};

// The back-end of `kind: tavrin`: every party turn (the worker's, the
// simulated user's, the supervisor's, a judge's, the assessment) is one run
// of the `tavrin` program with its arguments, the prompt on its standard
// input, and its run report (or run stream) on its standard output; or,
// without a program, one run of the harness runner in this process. Every
// finished run, failed ones included, is recorded for the report's
// telemetry before the turn's success is decided.
//
// One thread at a time uses a provider; each per-conversation member is a
// cell whose conflicting use ends the program (a fault, not a value).
class TavrinProvider final : public provider::Provider {
public:
    // Without `settings.bin` every turn runs in this process through the
    // harness runner; with it, as one run of that program. Warnings go to
    // `warn`.
    explicit TavrinProvider(TavrinSettings settings, Warn warn = warn_to_stderr);

    // Builder steps: each gives the provider the `tavrin` program when it
    // names none.
    void add_mock_harness(std::string id);
    void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook) override;

    config::ProviderKind kind() const override { return config::ProviderKind::tavrin; }
    bool is_command_backed() const override { return false; }
    void reset_run() override;
    std::vector<provider::FinishedRunRecord> session_records() const override;
    std::vector<quorvel::report::SpawnedProcess> spawned_processes() const override { return registry_.records(); }
    provider::ControlState agent_control() const override;
    provider::ControlState supervisor_control() const override;
    std::vector<quorvel::report::JudgeDecision> take_judge_decisions() override { return {}; }
    void set_history_session(const std::optional<provider::HistorySession>& session) override;
    void set_judge_label(std::string_view label) override;
    std::optional<provider::JudgeRun> take_judge_run() override;
    std::vector<provider::JudgeEventGroup> take_pending_events() override;

    provider::Result<provider::AgentReply> respond(const skill::SkillRef& skill, provider::Transcript transcript,
                                                   std::optional<std::string_view> session) override;
    provider::Result<provider::AgentReply> respond_with_events(const skill::SkillRef& skill,
                                                               provider::Transcript transcript,
                                                               std::optional<std::string_view> session,
                                                               const provider::ToolEventCallback& on_event) override;
    provider::Result<provider::AgentReply> respond_observed(const skill::SkillRef& skill,
                                                            provider::Transcript transcript,
                                                            std::optional<std::string_view> session,
                                                            const provider::ActionEventCallback& on_event) override;
    provider::Result<provider::UserReply> play_user(std::string_view persona, provider::Transcript transcript,
                                                    std::optional<std::string_view> session) override;
    provider::Result<provider::SupervisorReply> supervise(const provider::SupervisorRequest& request,
                                                          provider::Transcript transcript,
                                                          std::optional<std::string_view> session) override;
    provider::Result<provider::SupervisorReply> supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                        provider::Transcript transcript,
                                                                        std::optional<std::string_view> session,
                                                                        const provider::EvidenceContext& evidence) override;
    provider::Result<quorvel::report::JudgeVerdict> judge(const provider::JudgeQuery& query,
                                                          provider::Transcript transcript) override;
    provider::Result<quorvel::report::JudgeVerdict> judge_with_evidence(
        const provider::JudgeQuery& query, provider::Transcript transcript,
        const provider::EvidenceContext& evidence) override;
    provider::Result<provider::AssessmentReply> assess(std::string_view prompt,
                                                       provider::Transcript transcript) override;
    provider::Result<provider::AssessmentReply> assess_with_evidence(std::string_view prompt,
                                                                     provider::Transcript transcript,
                                                                     const provider::EvidenceContext& evidence) override;

    // --- the roads every operation takes

    // The worker's turn: with a session, only the newest user message goes,
    // and a harness that cannot continue sessions is asked once more with
    // the whole transcript (after a warning); without one, the transcript.
    // `on_event` sees each action as it happens (streamed) or, collected,
    // the selected result's actions afterwards; true stops the turn.
    provider::Result<provider::AgentReply> agent_turn(const std::string& system, const std::string& cwd,
                                                      provider::Transcript messages,
                                                      std::optional<std::string_view> session,
                                                      const provider::ActionEventCallback& on_event);

    // One judge-side run (`side` names it: "user", "judge", "assess",
    // "supervisor"), collected, recorded, with the judge's configuration
    // files: those of `context`, else the provider's `judge_config`. With a
    // session, a harness that refuses `--session` is asked once more
    // without it, after a warning. A successful supervisor run with a
    // context leaves its posture and (when recorded) its tool events for
    // `take_judge_run` and `take_pending_events`.
    provider::Result<report::ParsedRun> judge_side_turn(std::string_view side, Party party, std::string prompt,
                                                        std::optional<std::string> session,
                                                        std::optional<std::string> cwd, bool control,
                                                        const std::optional<JudgeContext>& context);

    // The judge context of a run from `cwd`: the defaults file and the
    // judge's configuration, its posture and whether events are recorded.
    provider::Result<JudgeContext> judge_context(const std::optional<std::string>& cwd);

    // One request run to its end and read; `op` is also the side recorded.
    // The run is recorded whenever its report reads; a report that reads
    // is used whatever the exit code.
    provider::Result<report::ParsedRun> run_collected(std::string_view op, const TurnRequest& request);

    // Appends the record of a finished run of `side`, and notes what a
    // controlled run of the agent ("respond") or supervisor side showed.
    void record_finished_run(std::string_view side, const report::ParsedRun& run);

    // The turn number of the judge-side runs that follow.
    void set_turn(std::uint64_t turn) { turn_ = turn; }
    // Whether the supervisor side's last recorded run was redirected.
    bool supervisor_redirected() const;
    const TavrinSettings& settings() const { return settings_; }

private:
    provider::Result<provider::AgentReply> run_turn(const TurnRequest& request,
                                                    const provider::ActionEventCallback& on_event);
    provider::Result<provider::AgentReply> run_streamed(const TurnRequest& request,
                                                        const provider::ActionEventCallback& on_event);
    provider::Result<report::ParsedRun> judge_side_run(std::string_view side, Party party, const std::string& prompt,
                                                       const std::optional<std::string>& session,
                                                       const std::optional<std::string>& cwd,
                                                       const std::optional<JudgeContext>& context);
    // The warning for a side whose turn control was asked for; marks the
    // side unavailable. Nothing when control is off.
    void warn_control_unavailable(engine::OwnedCell<SideControl>& side);
    HistoryLabels labels(LabelRole role, std::uint64_t turn) const;
    // True when `session` may go on the command line as --session; else
    // warns (ending the line with `fallback_note`) and gives false.
    bool passable_session(std::string_view session, std::string_view fallback_note);
    // Our warnings as the judging side writes them: whole lines.
    judging::WarningSink warning_sink() const;
    const std::string& bin();

    TavrinSettings settings_;
    Warn warn_;
    spawn::ProcessRegistry registry_;
    std::uint64_t turn_ = 0;

    engine::OwnedCell<SideControl> agent_side_;
    engine::OwnedCell<SideControl> supervisor_side_;
    engine::OwnedCell<std::optional<std::string>> judge_label_;
    engine::OwnedCell<std::optional<quorvel::report::JudgePosture>> current_posture_;
    engine::OwnedCell<PendingJudgeRun> judge_run_;
    engine::OwnedCell<std::vector<provider::FinishedRunRecord>> records_;
    engine::OwnedCell<std::optional<provider::HistorySession>> history_session_;
};

// "quorvel: warning — no out-of-band turn control for this run's {side}
// side: …", the reason why this platform offers none.
inline constexpr std::string_view control_unavailable_reason =
    "tavrin's turn-control socket is a unix domain socket, which this platform does not provide";

}  // namespace quorvel::tavrin
