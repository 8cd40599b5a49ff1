#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_kind.hpp"
#include "domain/events/action_event.hpp"
#include "provider/error.hpp"
#include "provider/finished_run_record.hpp"
#include "provider/replies.hpp"
#include "provider/requests.hpp"
#include "report/report.hpp"
#include "report/spawned_process.hpp"
#include "report/tool_event.hpp"
#include "skill/skill_ref.hpp"

namespace quorvel::spawn {
class SpawnHook;
}

namespace quorvel::provider {

using ActionEvent = tavrin_core::domain::events::ActionEvent;
using Transcript = std::span<const report::Message>;

// Receives one harness action as it happens; true asks the provider to stop
// handing events and to cancel a live harness run.
using ActionEventCallback = std::function<bool(const ActionEvent&)>;
// The same for tool events.
using ToolEventCallback = std::function<bool(const report::ToolEvent&)>;

template <typename T>
using Result = std::expected<T, ProviderError>;

// Everything a party of a run asks for goes through this interface: the
// worker's turn, the simulated user, the supervisor's decision, judgements
// and the assessment. The engine never knows which back-end answers.
//
// The operations are declared in their fixed order. Those up to
// `take_pending_events` never fail; the others return a `ProviderError`.
// Operations on one provider are made one at a time, and a provider is not
// re-entered while one of its operations runs.
class Provider {
public:
    virtual ~Provider() = default;

    // The back-end kind this provider was built as.
    virtual config::ProviderKind kind() const = 0;

    // True when a failed worker turn may be handed to the supervisor.
    virtual bool is_command_backed() const = 0;
    // Forgets records, processes, control states and pending judge results.
    virtual void reset_run() = 0;
    // Every harness run recorded since `reset_run`, oldest first.
    virtual std::vector<FinishedRunRecord> session_records() const = 0;
    // Every child process spawned since `reset_run`.
    virtual std::vector<report::SpawnedProcess> spawned_processes() const = 0;
    virtual ControlState agent_control() const = 0;
    virtual ControlState supervisor_control() const = 0;
    // The judge decisions of the last supervisor call, handed over once.
    virtual std::vector<report::JudgeDecision> take_judge_decisions() = 0;
    virtual void set_history_session(const std::optional<HistorySession>& session) = 0;
    virtual void set_judge_label(std::string_view label) = 0;
    // What the last supervisor request left behind, handed over once.
    virtual std::optional<JudgeRun> take_judge_run() = 0;
    // Tool events of judge-side runs, handed over once.
    virtual std::vector<JudgeEventGroup> take_pending_events() = 0;

    virtual Result<AgentReply> respond(const skill::SkillRef& skill, Transcript transcript,
                                       std::optional<std::string_view> session) = 0;
    virtual Result<AgentReply> respond_with_events(const skill::SkillRef& skill, Transcript transcript,
                                                   std::optional<std::string_view> session,
                                                   const ToolEventCallback& on_event) = 0;
    // As `respond`; each live harness action goes to `on_event` on the
    // calling thread before this returns.
    virtual Result<AgentReply> respond_observed(const skill::SkillRef& skill, Transcript transcript,
                                                std::optional<std::string_view> session,
                                                const ActionEventCallback& on_event) = 0;
    virtual Result<UserReply> play_user(std::string_view persona, Transcript transcript,
                                        std::optional<std::string_view> session) = 0;
    virtual Result<SupervisorReply> supervise(const SupervisorRequest& request, Transcript transcript,
                                              std::optional<std::string_view> session) = 0;
    virtual Result<SupervisorReply> supervise_with_evidence(const SupervisorRequest& request,
                                                            Transcript transcript,
                                                            std::optional<std::string_view> session,
                                                            const EvidenceContext& evidence) = 0;
    virtual Result<report::JudgeVerdict> judge(const JudgeQuery& query, Transcript transcript) = 0;
    virtual Result<report::JudgeVerdict> judge_with_evidence(const JudgeQuery& query, Transcript transcript,
                                                             const EvidenceContext& evidence) = 0;
    virtual Result<AssessmentReply> assess(std::string_view prompt, Transcript transcript) = 0;
    virtual Result<AssessmentReply> assess_with_evidence(std::string_view prompt, Transcript transcript,
                                                         const EvidenceContext& evidence) = 0;

    // Installs the run's spawn hook in this provider and every provider it
    // owns that starts child processes, replacing any earlier hook.
    virtual void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook) = 0;
};

// The refusal of a judge-only provider asked for something it does not do;
// `phrase` says what, such as "runs no agent turn".
ProviderError judge_only_refusal(std::string_view phrase);

}  // namespace quorvel::provider
