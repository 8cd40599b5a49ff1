// The judge-side operations of the `tavrin` provider: the simulated user,
// judgements, the assessment and the supervisor's decision, each made of
// judge-side turns.
#include "tavrin/tavrin_provider.hpp"

#include <algorithm>

#include "judging/answers.hpp"
#include "judging/prompts.hpp"
#include "text/white_space.hpp"

namespace quorvel::tavrin {
namespace {

using provider::ProviderError;
using provider::Result;

std::uint64_t assistant_messages(provider::Transcript messages)
{
    return static_cast<std::uint64_t>(std::count_if(messages.begin(), messages.end(), [](const auto& message) {
        return message.role == quorvel::report::Role::assistant;
    }));
}

// What the run answered: the selected result's text (empty without one)
// and its usage when any member of it is present.
judging::TurnAnswer answer_of(const report::ParsedRun& run)
{
    const report::RunResult* result = run.selected();
    if (result == nullptr) {
        return {};
    }
    return judging::TurnAnswer{result->text.value_or(std::string()), report::present_usage(result->usage)};
}

std::optional<std::string> optional_text(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

Result<provider::UserReply> TavrinProvider::play_user(std::string_view persona, provider::Transcript transcript,
                                                      std::optional<std::string_view> session)
{
    set_turn(assistant_messages(transcript));
    std::string prompt =
        "You are role-playing the USER in a conversation with an AI assistant. Stay in character:\n\n"
        + std::string(persona) + "\n\nConversation so far (most recent last):\n"
        + judging::render_transcript(transcript, judging::ToolLines::hidden)
        + "\n\nWrite only the user's next message. Output the message text and nothing else.";
    auto run = judge_side_turn("user", Party::user, std::move(prompt), optional_text(session), std::nullopt, false,
                               std::nullopt);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    auto answer = answer_of(*run);
    return provider::UserReply{std::move(answer.text), std::move(answer.usage), false};
}

Result<quorvel::report::JudgeVerdict> TavrinProvider::judge(const provider::JudgeQuery& query,
                                                            provider::Transcript transcript)
{
    set_turn(assistant_messages(transcript));
    std::string prompt = judging::judge_prompt(query, transcript, provider::EvidenceContext{}, judging::JudgeFraming{});
    auto run = judge_side_turn("judge", Party::judge, std::move(prompt), std::nullopt, std::nullopt, false,
                               std::nullopt);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    auto answer = answer_of(*run);
    auto verdict = judging::parse_judge_verdict(query.kind, judging::judge_context, answer.text);
    if (!verdict) {
        return std::unexpected(std::move(verdict.error()));
    }
    verdict->usage = std::move(answer.usage);
    return verdict;
}

Result<provider::AssessmentReply> TavrinProvider::assess(std::string_view request, provider::Transcript transcript)
{
    set_turn(assistant_messages(transcript));
    std::string prompt =
        judging::assessment_prompt(request, transcript, provider::EvidenceContext{}, judging::JudgeFraming{});
    auto run = judge_side_turn("assess", Party::assess, std::move(prompt), std::nullopt, std::nullopt, false,
                               std::nullopt);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    auto answer = answer_of(*run);
    if (platform::text::is_blank(answer.text)) {
        return std::unexpected(ProviderError::unclassified("tavrin:assess", "judge returned an empty assessment"));
    }
    return provider::AssessmentReply{std::move(answer.text), std::move(answer.usage)};
}

Result<provider::SupervisorReply> TavrinProvider::supervise(const provider::SupervisorRequest& request,
                                                            provider::Transcript transcript,
                                                            std::optional<std::string_view> session)
{
    set_turn(request.turn);
    const std::optional<std::string> worktree =
        request.worktree.empty() ? std::nullopt : std::optional<std::string>(request.worktree);
    auto context = judge_context(worktree);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    judging::JudgeFraming framing;
    if (context->posture) {
        framing.mode = context->posture->mode;
    }
    framing.instructions = settings().instructions;
    provider::EvidenceContext evidence;
    evidence.worktree = worktree;
    const std::string prompt = judging::supervisor_prompt(request, transcript, evidence, framing);

    const std::optional<std::string> continued = optional_text(session);
    const std::optional<JudgeContext> asked_with = std::move(*context);
    const judging::SupervisorAsk ask = [&](const std::string& asked) -> Result<judging::TurnAnswer> {
        auto run = judge_side_turn("supervisor", Party::user, asked, continued, worktree, true, asked_with);
        if (!run) {
            return std::unexpected(std::move(run.error()));
        }
        return answer_of(*run);
    };
    const judging::WarningSink warn = [this](std::string_view line) {
        warn_(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
    };
    return judging::supervise_reasking(prompt, ask, [this] { return supervisor_redirected(); }, warn);
}

// The read-only evidence loop is not part of these yet: each runs as the
// operation without evidence.

Result<provider::SupervisorReply> TavrinProvider::supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                          provider::Transcript transcript,
                                                                          std::optional<std::string_view> session,
                                                                          const provider::EvidenceContext&)
{
    return supervise(request, transcript, session);
}

Result<quorvel::report::JudgeVerdict> TavrinProvider::judge_with_evidence(const provider::JudgeQuery& query,
                                                                          provider::Transcript transcript,
                                                                          const provider::EvidenceContext&)
{
    return judge(query, transcript);
}

Result<provider::AssessmentReply> TavrinProvider::assess_with_evidence(std::string_view request,
                                                                       provider::Transcript transcript,
                                                                       const provider::EvidenceContext&)
{
    return assess(request, transcript);
}

}  // namespace quorvel::tavrin
