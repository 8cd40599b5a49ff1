#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/provider.hpp"
#include "spawn/process_registry.hpp"

namespace quorvel::glisk {

// What one lint run found: passed (exit 0) or failed (exit 1), its summary
// line, and for a failed run the whole report for the worker.
struct LintOutcome {
    bool passed = false;
    std::string summary;
    std::string report;
};

// The back-end of `kind: glisk`: a judge whose whole verdict is one run of
// the `glisk` linter over the worker's tree. It decides the supervisor's
// per-turn question (done when the lint passes, else the linter's report is
// the worker's next message) and boolean judgements; every other operation
// is refused.
//
// One thread uses a judge at a time (a panel holds the judge's lock); the
// calling thread waits for each linter run, whose two outputs the process
// layer drains so that neither pipe can block the linter.
class GliskJudge final : public provider::Provider {
public:
    // Builds the judge for `bin` (used exactly as configured) and checks
    // that the linter answers `--version` with 0.4.3 or newer. Fails on a
    // blank `bin`, a linter that cannot start, or an older or unreadable
    // version.
    static provider::Result<std::unique_ptr<GliskJudge>> create(std::string bin, std::vector<std::string> args = {},
                                                                std::optional<std::string> config = std::nullopt,
                                                                std::optional<std::string> diff_base = std::nullopt);

    config::ProviderKind kind() const override { return config::ProviderKind::glisk; }
    bool is_command_backed() const override { return false; }
    // Forgets the linter processes and run records; labels stay.
    void reset_run() override;
    std::vector<provider::FinishedRunRecord> session_records() const override { return records_; }
    std::vector<report::SpawnedProcess> spawned_processes() const override { return registry_.records(); }
    provider::ControlState agent_control() const override { return std::monostate{}; }
    provider::ControlState supervisor_control() const override { return std::monostate{}; }
    std::vector<report::JudgeDecision> take_judge_decisions() override { return {}; }
    // Keeps the session name as the `session` label of later runs.
    void set_history_session(const std::optional<provider::HistorySession>& session) override;
    void set_judge_label(std::string_view label) override { judge_label_ = std::string(label); }
    // The labels and run id of the latest lint run, handed over once.
    std::optional<provider::JudgeRun> take_judge_run() override { return std::exchange(last_run_, std::nullopt); }
    std::vector<provider::JudgeEventGroup> take_pending_events() override { return {}; }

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
    // Lints the request's worktree: done when it passes, else continue with
    // the linter's report as the worker's next message.
    provider::Result<provider::SupervisorReply> supervise(const provider::SupervisorRequest& request,
                                                          provider::Transcript transcript,
                                                          std::optional<std::string_view> session) override;
    provider::Result<provider::SupervisorReply> supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                        provider::Transcript transcript,
                                                                        std::optional<std::string_view> session,
                                                                        const provider::EvidenceContext&) override;
    // Refused: without evidence there is no worktree to lint.
    provider::Result<report::JudgeVerdict> judge(const provider::JudgeQuery& query,
                                                 provider::Transcript transcript) override;
    // True when the evidence's worktree lints clean; numeric queries are
    // refused.
    provider::Result<report::JudgeVerdict> judge_with_evidence(const provider::JudgeQuery& query,
                                                               provider::Transcript transcript,
                                                               const provider::EvidenceContext& evidence) override;
    provider::Result<provider::AssessmentReply> assess(std::string_view prompt,
                                                       provider::Transcript transcript) override;
    provider::Result<provider::AssessmentReply> assess_with_evidence(std::string_view prompt,
                                                                     provider::Transcript transcript,
                                                                     const provider::EvidenceContext&) override;
    void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook) override;

private:
    struct Captured {
        std::string stdout_bytes;
        std::string stderr_bytes;
        int exit_code = 0;
    };

    explicit GliskJudge(std::string bin) : bin_(std::move(bin)) {}

    provider::Result<void> probe_version();
    // One lint of `worktree`; `context` ("supervise" or "judge") names its
    // errors and its process record.
    provider::Result<LintOutcome> run_lint(const std::string& context, const std::string& worktree,
                                           std::uint64_t turn);
    provider::Result<Captured> spawn_and_capture(std::vector<std::string> args, const std::string& op);
    provider::Result<report::JudgeVerdict> judge_tree(const provider::JudgeQuery& query,
                                                      provider::Transcript transcript,
                                                      const std::optional<std::string>& worktree);

    std::string bin_;
    std::vector<std::string> args_;
    std::optional<std::string> config_;
    std::optional<std::string> diff_base_;
    spawn::ProcessRegistry registry_;
    std::vector<provider::FinishedRunRecord> records_;
    std::optional<std::string> session_label_;
    std::optional<std::string> judge_label_;
    std::optional<provider::JudgeRun> last_run_;
};

}  // namespace quorvel::glisk
