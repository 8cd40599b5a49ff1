#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/provider.hpp"

namespace quorvel::provider {

// What a panel judge can do besides deciding and judging booleans.
struct JudgeCapabilities {
    bool plays_user = false;
    bool assesses = false;
    bool scores_numbers = false;
};

// One judge of a panel. Its provider sits behind a lock of its own, so a
// panel can ask its judges on threads of their own without one judge's
// provider ever being used by two threads at once.
struct PanelJudge {
    PanelJudge(std::string label, std::string kind, JudgeCapabilities capabilities, std::unique_ptr<Provider> provider)
        : label(std::move(label)), kind(std::move(kind)), capabilities(capabilities), provider(std::move(provider))
    {
    }

    const std::string label;
    const std::string kind;  // the judge provider's kind name
    const JudgeCapabilities capabilities;
    const std::unique_ptr<Provider> provider;
    mutable std::mutex lock;
};

// A split provider's judges in configuration order, and the requests it
// answers by asking them. The judging component supplies the requests; the
// split provider uses the judges directly for everything else.
class JudgePanel {
public:
    explicit JudgePanel(std::vector<std::unique_ptr<PanelJudge>> judges) : judges_(std::move(judges)) {}
    virtual ~JudgePanel() = default;

    const std::vector<std::unique_ptr<PanelJudge>>& judges() const { return judges_; }
    // The decisions the judges made during the last supervisor call.
    std::vector<report::JudgeDecision>& decisions() { return decisions_; }

    virtual Result<UserReply> play_user(std::string_view persona, Transcript transcript,
                                        std::optional<std::string_view> session) = 0;
    virtual Result<SupervisorReply> supervise(const SupervisorRequest& request, Transcript transcript,
                                              std::optional<std::string_view> session,
                                              const EvidenceContext* evidence) = 0;
    virtual Result<report::JudgeVerdict> judge(const JudgeQuery& query, Transcript transcript,
                                               const EvidenceContext* evidence) = 0;
    virtual Result<AssessmentReply> assess(std::string_view prompt, Transcript transcript,
                                           const EvidenceContext* evidence) = 0;

private:
    std::vector<std::unique_ptr<PanelJudge>> judges_;
    std::vector<report::JudgeDecision> decisions_;
};

// A worker provider composed with a panel of judges: worker turns follow the
// skill chain, every judge-side request goes to the panel. Judges are locked
// one at a time, in panel order.
class SplitProvider final : public Provider {
public:
    SplitProvider(std::unique_ptr<Provider> skill, std::unique_ptr<JudgePanel> panel)
        : skill_(std::move(skill)), panel_(std::move(panel))
    {
    }

    Provider& skill() const { return *skill_; }
    JudgePanel& panel() const { return *panel_; }

    config::ProviderKind kind() const override { return config::ProviderKind::split; }
    // True when every judge is command-backed; the skill is not asked.
    bool is_command_backed() const override;
    void reset_run() override;
    // The skill side's records, then each judge's; with several judges each
    // judge's records carry its label.
    std::vector<FinishedRunRecord> session_records() const override;
    std::vector<report::SpawnedProcess> spawned_processes() const override;
    ControlState agent_control() const override;
    // The first judge's supervisor side.
    ControlState supervisor_control() const override;
    std::vector<report::JudgeDecision> take_judge_decisions() override;
    // The skill gets `session`; with several judges each judge gets it with
    // its label as member.
    void set_history_session(const std::optional<HistorySession>& session) override;
    void set_judge_label(std::string_view) override {}
    std::optional<JudgeRun> take_judge_run() override { return std::nullopt; }
    std::vector<JudgeEventGroup> take_pending_events() override { return {}; }

    Result<AgentReply> respond(const skill::SkillRef& skill, Transcript transcript,
                               std::optional<std::string_view> session) override;
    Result<AgentReply> respond_with_events(const skill::SkillRef& skill, Transcript transcript,
                                           std::optional<std::string_view> session,
                                           const ToolEventCallback& on_event) override;
    Result<AgentReply> respond_observed(const skill::SkillRef& skill, Transcript transcript,
                                        std::optional<std::string_view> session,
                                        const ActionEventCallback& on_event) override;
    Result<UserReply> play_user(std::string_view persona, Transcript transcript,
                                std::optional<std::string_view> session) override;
    Result<SupervisorReply> supervise(const SupervisorRequest& request, Transcript transcript,
                                      std::optional<std::string_view> session) override;
    Result<SupervisorReply> supervise_with_evidence(const SupervisorRequest& request, Transcript transcript,
                                                    std::optional<std::string_view> session,
                                                    const EvidenceContext& evidence) override;
    Result<report::JudgeVerdict> judge(const JudgeQuery& query, Transcript transcript) override;
    Result<report::JudgeVerdict> judge_with_evidence(const JudgeQuery& query, Transcript transcript,
                                                     const EvidenceContext& evidence) override;
    Result<AssessmentReply> assess(std::string_view prompt, Transcript transcript) override;
    Result<AssessmentReply> assess_with_evidence(std::string_view prompt, Transcript transcript,
                                                 const EvidenceContext& evidence) override;
    void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook) override;

private:
    std::unique_ptr<Provider> skill_;
    std::unique_ptr<JudgePanel> panel_;
};

}  // namespace quorvel::provider
