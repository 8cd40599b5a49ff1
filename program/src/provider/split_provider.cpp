/*
 * Composes one worker provider with a panel of judges behind the `Provider` interface. Worker
 * turns go straight to `skill_`, while judge-side requests go to `panel_`. Run-wide calls such as
 * resets, records, sessions and hooks visit the skill first and then the judges in panel order,
 * holding one judge's lock at a time. The panel's decision list is emptied by
 * `take_judge_decisions` and `reset_run`; it has no lock here and relies on operations being made
 * one at a time.
 */
#include "provider/split_provider.hpp"

namespace quorvel::provider {
namespace {

// Lists the skill side's items, then each judge's under its lock; with
// several judges every judge's item names its judge.
template <typename Item, typename Collect>
std::vector<Item> skill_then_judges(const Provider& skill, const JudgePanel& panel, Collect collect)
{
    std::vector<Item> items = collect(skill);
    // A lone judge's items keep whatever `judge` value its provider gave them. With two skill
    // items and one each from judges "a" and "b", the result is the two skill items, then a's,
    // then b's, with only the last two labelled.
    const bool label = panel.judges().size() > 1;
    for (const auto& judge : panel.judges()) {
        std::vector<Item> judged;
        {
            // The lock covers only the call into the provider; labelling works on this function's
            // own list and needs none.
            std::lock_guard hold(judge->lock);
            judged = collect(*judge->provider);
        }
        for (auto& item : judged) {
            if (label) {
                item.judge = judge->label;
            }
            items.push_back(std::move(item));
        }
    }
    return items;
}

}  // namespace

bool SplitProvider::is_command_backed() const
{
    // Stops at the first judge that is not command-backed, so later ones are not asked; with no
    // judges the answer is true.
    for (const auto& judge : panel_->judges()) {
        std::lock_guard hold(judge->lock);
        if (!judge->provider->is_command_backed()) {
            return false;
        }
    }
    return true;
}

void SplitProvider::reset_run()
{
    skill_->reset_run();
    for (const auto& judge : panel_->judges()) {
        std::lock_guard hold(judge->lock);
        judge->provider->reset_run();
    }
    panel_->decisions().clear();
}

std::vector<FinishedRunRecord> SplitProvider::session_records() const
{
    return skill_then_judges<FinishedRunRecord>(*skill_, *panel_,
                                                [](const Provider& provider) { return provider.session_records(); });
}

std::vector<report::SpawnedProcess> SplitProvider::spawned_processes() const
{
    return skill_then_judges<report::SpawnedProcess>(
        *skill_, *panel_, [](const Provider& provider) { return provider.spawned_processes(); });
}

ControlState SplitProvider::agent_control() const
{
    return skill_->agent_control();
}

ControlState SplitProvider::supervisor_control() const
{
    // `front` requires a panel of at least one judge.
    const auto& first = panel_->judges().front();
    std::lock_guard hold(first->lock);
    return first->provider->supervisor_control();
}

std::vector<report::JudgeDecision> SplitProvider::take_judge_decisions()
{
    // Swaps an empty list in, so a second call without new decisions returns nothing.
    return std::exchange(panel_->decisions(), {});
}

void SplitProvider::set_history_session(const std::optional<HistorySession>& session)
{
    skill_->set_history_session(session);
    const bool several = panel_->judges().size() > 1;
    for (const auto& judge : panel_->judges()) {
        // Each judge starts from a fresh copy of `session`. With judges "a" and "b" the members
        // become "a" and "b", replacing any member already set; a lone judge keeps the given one,
        // and an absent session is passed on as absent.
        std::optional<HistorySession> judged = session;
        if (judged && several) {
            judged->member = judge->label;
        }
        std::lock_guard hold(judge->lock);
        judge->provider->set_history_session(judged);
    }
}

Result<AgentReply> SplitProvider::respond(const skill::SkillRef& skill, Transcript transcript,
                                          std::optional<std::string_view> session)
{
    return skill_->respond(skill, transcript, session);
}

Result<AgentReply> SplitProvider::respond_with_events(const skill::SkillRef& skill, Transcript transcript,
                                                      std::optional<std::string_view> session,
                                                      const ToolEventCallback& on_event)
{
    return skill_->respond_with_events(skill, transcript, session, on_event);
}

Result<AgentReply> SplitProvider::respond_observed(const skill::SkillRef& skill, Transcript transcript,
                                                   std::optional<std::string_view> session,
                                                   const ActionEventCallback& on_event)
{
    return skill_->respond_observed(skill, transcript, session, on_event);
}

Result<UserReply> SplitProvider::play_user(std::string_view persona, Transcript transcript,
                                           std::optional<std::string_view> session)
{
    // No judge lock is held when calling into the panel: a `std::mutex` is not recursive, so a
    // panel that locks its judges itself would otherwise lock one twice on the same thread.
    return panel_->play_user(persona, transcript, session);
}

Result<SupervisorReply> SplitProvider::supervise(const SupervisorRequest& request, Transcript transcript,
                                                 std::optional<std::string_view> session)
{
    return panel_->supervise(request, transcript, session, nullptr);
}

Result<SupervisorReply> SplitProvider::supervise_with_evidence(const SupervisorRequest& request,
                                                               Transcript transcript,
                                                               std::optional<std::string_view> session,
                                                               const EvidenceContext& evidence)
{
    // Where `supervise` passes null for no evidence, this passes a pointer to the caller's object,
    // which is valid only while that object lives.
    return panel_->supervise(request, transcript, session, &evidence);
}

Result<report::JudgeVerdict> SplitProvider::judge(const JudgeQuery& query, Transcript transcript)
{
    return panel_->judge(query, transcript, nullptr);
}

Result<report::JudgeVerdict> SplitProvider::judge_with_evidence(const JudgeQuery& query, Transcript transcript,
                                                                const EvidenceContext& evidence)
{
    return panel_->judge(query, transcript, &evidence);
}

Result<AssessmentReply> SplitProvider::assess(std::string_view prompt, Transcript transcript)
{
    return panel_->assess(prompt, transcript, nullptr);
}

Result<AssessmentReply> SplitProvider::assess_with_evidence(std::string_view prompt, Transcript transcript,
                                                            const EvidenceContext& evidence)
{
    return panel_->assess(prompt, transcript, &evidence);
}

void SplitProvider::install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook)
{
    // The skill and the judges receive the same hook object, so state kept in it is shared between
    // them.
    skill_->install_spawn_hook(hook);
    for (const auto& judge : panel_->judges()) {
        std::lock_guard hold(judge->lock);
        judge->provider->install_spawn_hook(hook);
    }
}

}  // namespace quorvel::provider
