#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/request.hpp"
#include "provider/provider.hpp"
#include "spawn/process_registry.hpp"

namespace quorvel::command {

// The back-end of `kind: command`: every request starts the configured
// program once, writes one JSON request line to its standard input and
// reads one JSON reply from its standard output. Nothing but the records of
// the started processes outlives a request; the whole transcript goes with
// each one.
//
// All work happens on the calling thread, which waits for the child to end:
// no request is bounded in time, as the program is the user's own.
class CommandProvider final : public provider::Provider {
public:
    // `command` is the program, then its arguments; never empty.
    explicit CommandProvider(std::vector<std::string> command);

    config::ProviderKind kind() const override { return config::ProviderKind::command; }
    bool is_command_backed() const override { return true; }
    void reset_run() override { registry_.clear(); }
    std::vector<provider::FinishedRunRecord> session_records() const override { return {}; }
    std::vector<report::SpawnedProcess> spawned_processes() const override { return registry_.records(); }
    provider::ControlState agent_control() const override { return std::monostate{}; }
    provider::ControlState supervisor_control() const override { return std::monostate{}; }
    std::vector<report::JudgeDecision> take_judge_decisions() override { return {}; }
    void set_history_session(const std::optional<provider::HistorySession>&) override {}
    void set_judge_label(std::string_view) override {}
    std::optional<provider::JudgeRun> take_judge_run() override { return std::nullopt; }
    std::vector<provider::JudgeEventGroup> take_pending_events() override { return {}; }

    provider::Result<provider::AgentReply> respond(const skill::SkillRef& skill, provider::Transcript transcript,
                                                   std::optional<std::string_view> session) override;
    // The reply's events go to `on_event` once the reply has been read.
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
    // After a taken worker turn the program is asked up to three times
    // while it gives no instruction; the usage is summed over the answers.
    provider::Result<provider::SupervisorReply> supervise(const provider::SupervisorRequest& request,
                                                          provider::Transcript transcript,
                                                          std::optional<std::string_view> session) override;
    // As `supervise`: the supervisor request carries no evidence.
    provider::Result<provider::SupervisorReply> supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                        provider::Transcript transcript,
                                                                        std::optional<std::string_view> session,
                                                                        const provider::EvidenceContext&) override;
    provider::Result<report::JudgeVerdict> judge(const provider::JudgeQuery& query,
                                                 provider::Transcript transcript) override;
    provider::Result<report::JudgeVerdict> judge_with_evidence(const provider::JudgeQuery& query,
                                                               provider::Transcript transcript,
                                                               const provider::EvidenceContext& evidence) override;
    provider::Result<provider::AssessmentReply> assess(std::string_view prompt,
                                                       provider::Transcript transcript) override;
    // As `assess`: the assessment request carries no evidence.
    provider::Result<provider::AssessmentReply> assess_with_evidence(std::string_view prompt,
                                                                     provider::Transcript transcript,
                                                                     const provider::EvidenceContext&) override;
    void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook) override;

private:
    // Runs the program once with `request` and returns its standard output.
    provider::Result<std::string> exchange(const Request& request);
    // One request, its reply read as `Payload`.
    template <class Payload>
    provider::Result<Payload> ask(const Request& request);
    provider::Result<provider::SupervisorReply> run_supervisor(const SupervisorRequest& request);
    // One judge request; the verdict's kind is not checked yet.
    provider::Result<report::JudgeVerdict> run_judge(const provider::JudgeQuery& query,
                                                     provider::Transcript transcript,
                                                     std::optional<EvidenceContext> evidence);

    std::vector<std::string> command_;
    spawn::ProcessRegistry registry_;
};

// The judge request for `query`: a boolean one ignores any scale; a numeric
// one without a scale is refused, as the protocol cannot carry it.
provider::Result<JudgeRequest> judge_request(const provider::JudgeQuery& query, provider::Transcript transcript,
                                             std::optional<EvidenceContext> evidence);

}  // namespace quorvel::command
