/*
 * Lets a judge, assessor or supervisor look at the worktree through a few fixed Git commands
 * before it gives its final answer. `run_evidence_loop` runs a turn, hands its last non-blank line
 * to `answer_evidence_request`, and either returns the answer or appends the Git output or the
 * refusal to the prompt and runs another turn. The three functions at the end wrap that loop and
 * turn its text into a verdict, an assessment or a decision. The growing prompt and the usage sum
 * belong to one loop; nothing is shared between calls.
 */
#include "judging/evidence.hpp"

#include <map>

#include "engine/usage_sum.hpp"
#include "json/parse.hpp"
#include "os/env.hpp"
#include "process/process.hpp"
#include "report/readers/evidence_request.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::judging {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;

// A party sees at most four evidence results per ask; its fifth answer
// must be final.
constexpr int evidence_invocations = 5;

// Keeps `git` from running anything but itself and from reading settings
// that could: no pager, no external diff or text conversion, no fsmonitor
// hook.
const std::vector<std::string> fixed_git_options{
    "-c", "core.pager=cat", "-c", "interactive.diffFilter=", "-c", "diff.external=", "-c", "core.fsmonitor=false",
};

ProviderError evidence_error(std::string message)
{
    return ProviderError::with_kind(std::string(evidence_context), std::move(message), ProviderErrorKind::protocol);
}

// Only C2 to F4 can begin a multi-byte sequence: C0 and C1 would be overlong, and F5 upwards lies
// beyond U+10FFFF.
bool is_lead_byte(char byte)
{
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0xC2 && value <= 0xF4;
}

// Where the first ill-formed sequence of `bytes` starts and what is wrong
// with it; empty for valid UTF-8.
std::string utf8_fault(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const platform::text::Scalar scalar = platform::text::next_scalar(bytes, at);
        if (!scalar.valid) {
            // A fault that runs to the very end and begins like a character counts as cut off. For
            // "ab" and then a bad sequence of two bytes starting with E2, 2 + 2 is the size 4, so
            // the message names index 2.
            if (at + scalar.length == bytes.size() && is_lead_byte(bytes[at])) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(at);
            }
            return "invalid utf-8 sequence of " + std::to_string(scalar.length) + " bytes from index "
                   + std::to_string(at);
        }
        at += scalar.length;
    }
    return {};
}

// The `context` is used only when the evidence limit runs out; a refused request carries
// `evidence_context` whichever party asked.
struct PartyWords {
    std::string_view context;
    std::string_view answer;  // what the party returns when it is done
};

PartyWords words(EvidenceParty party)
{
    switch (party) {
    case EvidenceParty::judge: return {"tavrin:judge", "verdict"};
    case EvidenceParty::assessment: return {"tavrin:assess", "assessment"};
    case EvidenceParty::supervisor: return {"tavrin:supervisor", "decision"};
    }
    return {"tavrin:judge", "verdict"};
}

std::string result_block(EvidenceParty party, std::string_view result)
{
    const std::string_view answer = words(party).answer;
    const std::string article = party == EvidenceParty::assessment ? "the " : "a ";
    return "\n\nEvidence tool result (read-only):\n" + std::string(result) + "\nNow return " + article
           + std::string(answer) + " or one exact allowed request.";
}

std::string refusal_block(EvidenceParty party, const ProviderError& error)
{
    return "\n\nEvidence tool request refused: " + error.to_string()
           + "\nUse only an exact allowed request, or return the final " + std::string(words(party).answer) + ".";
}

std::optional<report::Usage> present(std::optional<report::Usage> usage)
{
    return usage && !usage->is_empty() ? usage : std::nullopt;
}

}  // namespace

EvidenceReply answer_evidence_request(std::string_view line, const provider::EvidenceContext& evidence)
{
    const std::string_view text = platform::text::trim_white_space(line);
    auto parsed = platform::json::parse(text);
    // A line that is not a JSON object with `tool` counts as the final answer, a verdict such as
    // {"value": true} included. After this check a fault is a refusal, so a mistyped request is
    // not taken for an answer.
    if (!parsed || !parsed->is_object() || !parsed->contains("tool")) {
        return NotARequest{};
    }
    if (parsed->size() != 1) {
        return EvidenceRefused{evidence_error("closed evidence requests admit only the `tool` member")};
    }
    auto request = report::evidence_tool_request_from_text(text);
    if (!request) {
        return EvidenceRefused{evidence_error("invalid closed evidence request: " + request.error().text())};
    }
    if (!evidence.worktree) {
        return EvidenceRefused{evidence_error("evidence tool requested without a worktree")};
    }
    // Any request other than `git_status` falls through to the diff, so a new enumerator needs its
    // own branch before that point.
    if (*request == report::EvidenceToolRequest::git_status) {
        auto status = run_fixed_git(*evidence.worktree, {"status", "--porcelain=v1"});
        if (!status) {
            return EvidenceRefused{std::move(status.error())};
        }
        return EvidenceAnswered{std::move(*status)};
    }
    // Plain `git diff` compares the worktree with the index, and `--cached` the index with the
    // last commit, so it takes both to show staged and unstaged changes. Untracked files appear
    // only in the status. If either command fails, the other's output is not returned.
    auto unstaged = run_fixed_git(*evidence.worktree, {"diff", "--no-ext-diff", "--no-textconv"});
    if (!unstaged) {
        return EvidenceRefused{std::move(unstaged.error())};
    }
    auto staged = run_fixed_git(*evidence.worktree, {"diff", "--cached", "--no-ext-diff", "--no-textconv"});
    if (!staged) {
        return EvidenceRefused{std::move(staged.error())};
    }
    return EvidenceAnswered{"unstaged:\n" + *unstaged + "\nstaged:\n" + *staged};
}

provider::Result<std::string> run_fixed_git(const std::string& worktree, const std::vector<std::string>& arguments)
{
    // Nothing of ours reaches `git` but where to find programs: no
    // GIT_DIR, GIT_CONFIG_* or editor setting of the caller can redirect it.
    std::map<std::string, std::string> environment;
    if (auto path = platform::env::var_os("PATH")) {
        environment["PATH"] = std::move(*path);
    }
    if (auto system_root = platform::env::var_os("SystemRoot")) {
        environment["SystemRoot"] = std::move(*system_root);
    }
    // Without this, `git status` may take the index lock to refresh it and get in the way of
    // another Git command in the same worktree.
    environment["GIT_OPTIONAL_LOCKS"] = "0";
    // System and user settings are shut out here. The repository's own config is still read, and
    // the `-c` options override the settings they name there.
    environment["GIT_CONFIG_NOSYSTEM"] = "1";
    environment["GIT_CONFIG_GLOBAL"] = "/dev/null";
    environment["GIT_PAGER"] = "cat";
    environment["PAGER"] = "cat";

    platform::process::Command command{
        .program = "git",
        .args = fixed_git_options,
        .env = std::move(environment),
        .stdin_mode = platform::process::StdinMode::null,
    };
    // Git takes these global options only before the subcommand, and `-C` after `diff` would mean
    // copy detection, so the order is fixed options, directory, then `arguments`.
    command.args.push_back("-C");
    command.args.push_back(worktree);
    command.args.insert(command.args.end(), arguments.begin(), arguments.end());

    auto output = platform::process::run(command);
    if (!output) {
        return std::unexpected(evidence_error("could not run fixed Git operation: " + output.error().message));
    }
    if (output->exit.code != 0) {
        // Replacing bad bytes is good enough for an error text; the output below is evidence and
        // is refused instead of altered.
        const std::string errors = platform::text::decode_utf8_lossy(output->stderr_text);
        return std::unexpected(
            evidence_error("fixed Git operation failed: " + std::string(platform::text::trim_white_space(errors))));
    }
    if (std::string fault = utf8_fault(output->stdout_text); !fault.empty()) {
        return std::unexpected(evidence_error("Git output was not UTF-8: " + fault));
    }
    return std::move(output->stdout_text);
}

provider::Result<TurnAnswer> run_evidence_loop(EvidenceParty party, std::string_view prompt,
                                               const provider::EvidenceContext& evidence, const JudgeSideTurn& turn)
{
    std::string grown(prompt);
    std::optional<report::Usage> usage;
    for (int invocation = 1;; ++invocation) {
        auto answer = turn(grown);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        engine::add_usage(usage, answer->usage);
        // This views `answer->text`, so it must be done with before the text is moved out below. A
        // blank answer gives an empty line, which is no request, and so returns as final for the
        // caller to judge.
        const std::string_view line = last_non_blank_line(answer->text).value_or(std::string_view{});
        EvidenceReply reply = answer_evidence_request(line, evidence);
        if (std::holds_alternative<NotARequest>(reply)) {
            return TurnAnswer{std::move(answer->text), std::move(usage)};
        }
        auto* refused = std::get_if<EvidenceRefused>(&reply);
        // Four requests can each be followed by another turn. A fifth is still carried out, but
        // ends the loop: with its own error if refused, otherwise with the exhausted limit.
        if (invocation == evidence_invocations) {
            if (refused != nullptr) {
                return std::unexpected(std::move(refused->error));
            }
            return std::unexpected(ProviderError::with_kind(std::string(words(party).context),
                                                            "evidence tool retry limit exhausted",
                                                            ProviderErrorKind::protocol));
        }
        // Only the result goes back: the next turn sees the prompt and the
        // blocks so far, not the party's own requests.
        grown += refused != nullptr ? refusal_block(party, refused->error)
                                    : result_block(party, std::get<EvidenceAnswered>(reply).text);
    }
}

provider::Result<report::JudgeVerdict> judge_through_evidence(report::JudgeKind kind, std::string_view prompt,
                                                              const provider::EvidenceContext& evidence,
                                                              const JudgeSideTurn& turn)
{
    auto answer = run_evidence_loop(EvidenceParty::judge, prompt, evidence, turn);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    auto verdict = parse_judge_verdict(kind, judge_context, answer->text);
    if (verdict) {
        verdict->usage = present(std::move(answer->usage));
    }
    return verdict;
}

provider::Result<provider::AssessmentReply> assess_through_evidence(std::string_view prompt,
                                                                    const provider::EvidenceContext& evidence,
                                                                    const JudgeSideTurn& turn)
{
    auto answer = run_evidence_loop(EvidenceParty::assessment, prompt, evidence, turn);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    // Only a blank text fails; anything else is passed on whole and untrimmed.
    if (platform::text::is_blank(answer->text)) {
        return std::unexpected(ProviderError::unclassified("tavrin:assess", "judge returned an empty assessment"));
    }
    return provider::AssessmentReply{std::move(answer->text), present(std::move(answer->usage))};
}

provider::Result<provider::SupervisorReply> supervise_reasking_with_evidence(
    std::string_view prompt, const provider::EvidenceContext& evidence, const JudgeSideTurn& turn,
    const RedirectedProbe& redirected, const WarningSink& warn)
{
    // Each ask starts a fresh evidence loop from the prompt plus its correction, so evidence shown
    // in an earlier ask is not carried over, and three asks of five turns make at most 15 turns.
    // An error of one loop, such as the exhausted limit, ends the supervision. The lambda's
    // references hold because the asks all run before this returns.
    return supervise_reasking(
        prompt,
        [&](const std::string& asked) { return run_evidence_loop(EvidenceParty::supervisor, asked, evidence, turn); },
        redirected, warn);
}

}  // namespace quorvel::judging
