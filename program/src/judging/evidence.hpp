#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "judging/answers.hpp"
#include "provider/provider.hpp"

namespace quorvel::judging {

// The context of every refused evidence request and of every failure of
// the fixed `git` operations.
inline constexpr std::string_view evidence_context = "evidence";

// An answer line that is not an evidence request: the party has answered.
struct NotARequest {
    bool operator==(const NotARequest&) const = default;
};
// A request carried out, with the text handed back to the party.
struct EvidenceAnswered {
    std::string text;
    bool operator==(const EvidenceAnswered&) const = default;
};
// A request refused (or whose `git` run failed), and why.
struct EvidenceRefused {
    provider::ProviderError error;
    bool operator==(const EvidenceRefused&) const = default;
};
using EvidenceReply = std::variant<NotARequest, EvidenceAnswered, EvidenceRefused>;

// Who runs an evidence loop; sets the error context and the wording of the
// blocks appended to the prompt.
enum class EvidenceParty { judge, assessment, supervisor };

// Classifies one answer line: a JSON object whose only member is `tool`
// naming `git_status` or `git_diff` runs that fixed operation in the
// worktree; such an object with other members, an unknown `tool`, or a
// context without worktree is refused; anything else is not a request.
EvidenceReply answer_evidence_request(std::string_view line, const provider::EvidenceContext& evidence);

// Runs `git` (found on our PATH) with fixed read-only options in `worktree`,
// then `arguments`, with an environment holding only PATH and settings that
// keep it from reading user or system configuration, pagers and external
// diff programs. Gives its whole standard output; fails when it cannot
// start, exits non-zero (with its trimmed standard error) or writes output
// that is not UTF-8. The process is not recorded among the run's children.
provider::Result<std::string> run_fixed_git(const std::string& worktree, const std::vector<std::string>& arguments);

// One judge-side turn of the party with `prompt`: its answer text (empty
// when its run selected no result) and usage.
using JudgeSideTurn = std::function<provider::Result<TurnAnswer>(const std::string& prompt)>;

// Asks the party with `prompt`; while the last non-blank line of its answer
// is an evidence request, appends the request's result (or refusal) to the
// prompt and asks again, at most five times in all. Gives the final answer
// with the usage of every turn (absent or without members when none
// reported any). A request in the fifth answer fails: with "evidence tool
// retry limit exhausted" in the party's context when it could be answered,
// else with its refusal.
provider::Result<TurnAnswer> run_evidence_loop(EvidenceParty party, std::string_view prompt,
                                               const provider::EvidenceContext& evidence, const JudgeSideTurn& turn);

// A judgement through one evidence loop, its final answer read as the
// verdict of `kind` in the context "tavrin:judge"; the verdict carries the
// usage of every turn.
provider::Result<report::JudgeVerdict> judge_through_evidence(report::JudgeKind kind, std::string_view prompt,
                                                              const provider::EvidenceContext& evidence,
                                                              const JudgeSideTurn& turn);

// An assessment through one evidence loop; fails with "judge returned an
// empty assessment" (context "tavrin:assess", no kind) when the final answer
// is blank, else gives it untrimmed.
provider::Result<provider::AssessmentReply> assess_through_evidence(std::string_view prompt,
                                                                    const provider::EvidenceContext& evidence,
                                                                    const JudgeSideTurn& turn);

// The supervisor's re-asking (`supervise_reasking`) whose every ask is one
// evidence loop starting afresh from that ask's prompt.
provider::Result<provider::SupervisorReply> supervise_reasking_with_evidence(
    std::string_view prompt, const provider::EvidenceContext& evidence, const JudgeSideTurn& turn,
    const RedirectedProbe& redirected, const WarningSink& warn = write_warning);

}  // namespace quorvel::judging
