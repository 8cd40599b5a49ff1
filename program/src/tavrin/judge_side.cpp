// The judge-side operations of the `tavrin` provider: the simulated user,
// judgements, the assessment and the supervisor's decision, each made of
// judge-side turns.
#include "tavrin/tavrin_provider.hpp"

#include <algorithm>

#include "judging/answers.hpp"
#include "judging/evidence.hpp"
#include "judging/prompts.hpp"
#include "text/white_space.hpp"

namespace quorvel::tavrin {
namespace {

using provider::ProviderError;
using provider::Result;

// The turn number of a transcript is the count of assistant messages in it, so user, assistant,
// user, assistant, user gives 2, and an empty transcript gives 0.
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
    // A result without text counts as an empty answer here, so whoever needs a non-blank answer
    // has to check for one, as `assess` does.
    return judging::TurnAnswer{result->text.value_or(std::string()), report::present_usage(result->usage)};
}

// Lets the ask callbacks below hand on a `judge_side_turn` result directly: a failed run keeps its
// error unchanged, a finished one is reduced to its answer.
Result<judging::TurnAnswer> answer_of(Result<report::ParsedRun> run)
{
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    // `*run` is a plain `ParsedRun`, which matches the overload above exactly, so this does not
    // call itself through the implicit conversion to `Result`.
    return answer_of(*run);
}

// Makes an owned copy, so the session no longer depends on the caller's buffer. An empty but
// present view stays a present, empty string and is not turned into none.
std::optional<std::string> optional_text(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// How a judge-side ask with evidence is put: with a worktree, the judge's
// configuration and posture read for it, and the posture and this judge's
// instructions stated in the prompt; without one, neither, so the prompt
// states the read-only contract alone.
struct EvidenceFraming {
    // None only when the evidence names no worktree; it is passed as it stands to each
    // `judge_side_turn` made for the operation.
    std::optional<JudgeContext> context;
    judging::JudgeFraming framing;
};

// Shared by the three `_with_evidence` operations. It runs once per operation, before the prompt
// is built, so that the mode stated in the prompt and the context the turns run with come from the
// same reading of the configuration.
Result<EvidenceFraming> evidence_framing(TavrinProvider& provider, const provider::EvidenceContext& evidence)
{
    if (!evidence.worktree) {
        return EvidenceFraming{};
    }
    auto context = provider.judge_context(evidence.worktree);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    // The context is moved into `asked` first and its posture is read from there, because
    // `*context` must not be relied on after the move.
    EvidenceFraming asked{std::move(*context), {}};
    // A context can come without a posture, since `judge_context` only warns when it cannot be
    // read. The framing then keeps its default mode, while the instructions are still set.
    if (asked.context->posture) {
        asked.framing.mode = asked.context->posture->mode;
    }
    asked.framing.instructions = provider.settings().instructions;
    return asked;
}

}  // namespace

// The sink captures `this`, so it must not outlive the provider. One line break at most is taken
// off: a line ending in two keeps the first.
judging::WarningSink TavrinProvider::warning_sink() const
{
    // The judging side hands whole lines; ours are written with their break.
    return [this](std::string_view line) { warn_(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line); };
}

// The reply is the selected result's text as it stands, with no parsing and no check for blank
// text. Tool lines are hidden from the rendered transcript, so the role-played user is shown the
// conversation without them.
Result<provider::UserReply> TavrinProvider::play_user(std::string_view persona, provider::Transcript transcript,
                                                      std::optional<std::string_view> session)
{
    set_turn(assistant_messages(transcript));
    std::string prompt =
        "You are role-playing the USER in a conversation with an AI assistant. Stay in character:\n\n"
        + std::string(persona) + "\n\nConversation so far (most recent last):\n"
        + judging::render_transcript(transcript, judging::ToolLines::hidden)
        + "\n\nWrite only the user's next message. Output the message text and nothing else.";
    // The session, when given, is handed on to be continued. There is no worktree and no judge
    // context to pass, as the prompt rests on the persona and transcript alone.
    auto run = judge_side_turn("user", Party::user, std::move(prompt), optional_text(session), std::nullopt, false,
                               std::nullopt);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    auto answer = answer_of(*run);
    return provider::UserReply{std::move(answer.text), std::move(answer.usage), false};
}

// Judges from the transcript alone: the evidence and the framing given to the prompt are empty
// ones, and one turn is run. `judge_with_evidence` is the counterpart that may ask with a
// worktree.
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
    // `query.kind` goes to the parser as well as into the prompt, so the answer is read as the
    // kind that was asked for. The qualified `judging::judge_context` matters: unqualified, the
    // name would find the provider's own member function.
    auto verdict = judging::parse_judge_verdict(query.kind, judging::judge_context, answer.text);
    if (!verdict) {
        return std::unexpected(std::move(verdict.error()));
    }
    // The parser sees only the answer's text, so the usage has to be added to the verdict
    // afterwards.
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
    // An assessment is free text, so blankness is the one thing checked. This also catches a run
    // with no selected result or a result without text, since `answer_of` gives an empty string
    // for both.
    if (platform::text::is_blank(answer.text)) {
        return std::unexpected(ProviderError::unclassified("tavrin:assess", "judge returned an empty assessment"));
    }
    return provider::AssessmentReply{std::move(answer.text), std::move(answer.usage)};
}

// Reads the judge context even when there is no worktree, unlike `supervise_with_evidence`, which
// goes through `evidence_framing` and then leaves the context out. The prompt is built once, and
// `supervise_reasking` decides how often it is put.
Result<provider::SupervisorReply> TavrinProvider::supervise(const provider::SupervisorRequest& request,
                                                            provider::Transcript transcript,
                                                            std::optional<std::string_view> session)
{
    // The turn comes from the request here, not from counting the transcript as the judging and
    // assessing operations do.
    set_turn(request.turn);
    // An empty worktree string means none; it must become an absent value, as both the context and
    // the prompt's evidence tell the cases apart by presence.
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
    // Taken out of `context` only after the framing has read the posture from it. Being const, it
    // stays the same for every ask, so asking again does not read the configuration anew.
    const std::optional<JudgeContext> asked_with = std::move(*context);
    // Captures this call's locals by reference, so the callback must not be kept beyond the call.
    // Each ask names the same session, worktree and context; only the prompt text can differ.
    const judging::SupervisorAsk ask = [&](const std::string& asked) {
        return answer_of(judge_side_turn("supervisor", Party::user, asked, continued, worktree, true, asked_with));
    };
    // The redirect is passed as a question rather than a value, so that it is answered when it is
    // asked and a redirect arriving during a turn can be seen.
    return judging::supervise_reasking(prompt, ask, [this] { return supervisor_redirected(); }, warning_sink());
}

Result<quorvel::report::JudgeVerdict> TavrinProvider::judge_with_evidence(const provider::JudgeQuery& query,
                                                                          provider::Transcript transcript,
                                                                          const provider::EvidenceContext& evidence)
{
    set_turn(assistant_messages(transcript));
    auto asked = evidence_framing(*this, evidence);
    if (!asked) {
        return std::unexpected(std::move(asked.error()));
    }
    const std::string prompt = judging::judge_prompt(query, transcript, evidence, asked->framing);
    // The callback may be given a longer prompt than the first one. It passes no session, so
    // whatever an ask needs from earlier ones has to be in `grown`.
    return judging::judge_through_evidence(query.kind, prompt, evidence, [&](const std::string& grown) {
        return answer_of(judge_side_turn("judge", Party::judge, grown, std::nullopt, evidence.worktree, false,
                                         asked->context));
    });
}

// Follows the same path as `judge_with_evidence`, but with free text as the outcome: no query kind
// is passed, and the handling of the answer is left to `assess_through_evidence`.
Result<provider::AssessmentReply> TavrinProvider::assess_with_evidence(std::string_view request,
                                                                       provider::Transcript transcript,
                                                                       const provider::EvidenceContext& evidence)
{
    set_turn(assistant_messages(transcript));
    auto asked = evidence_framing(*this, evidence);
    if (!asked) {
        return std::unexpected(std::move(asked.error()));
    }
    const std::string prompt = judging::assessment_prompt(request, transcript, evidence, asked->framing);
    return judging::assess_through_evidence(prompt, evidence, [&](const std::string& grown) {
        return answer_of(judge_side_turn("assess", Party::assess, grown, std::nullopt, evidence.worktree, false,
                                         asked->context));
    });
}

// Takes the worktree from `evidence`, not from `request.worktree` as `supervise` does, for the
// context, the prompt and the turns alike.
Result<provider::SupervisorReply> TavrinProvider::supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                          provider::Transcript transcript,
                                                                          std::optional<std::string_view> session,
                                                                          const provider::EvidenceContext& evidence)
{
    set_turn(request.turn);
    auto asked = evidence_framing(*this, evidence);
    if (!asked) {
        return std::unexpected(std::move(asked.error()));
    }
    const std::string prompt = judging::supervisor_prompt(request, transcript, evidence, asked->framing);
    const std::optional<std::string> continued = optional_text(session);
    return judging::supervise_reasking_with_evidence(
        prompt, evidence,
        [&](const std::string& grown) {
            // Unlike the judge and assess callbacks, this one passes the caller's session on every
            // ask, besides the grown prompt.
            return answer_of(judge_side_turn("supervisor", Party::user, grown, continued, evidence.worktree, true,
                                             asked->context));
        },
        [this] { return supervisor_redirected(); }, warning_sink());
}

}  // namespace quorvel::tavrin
