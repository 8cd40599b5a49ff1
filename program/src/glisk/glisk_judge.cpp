/*
 * Turns runs of the glisk linter into supervisor decisions and boolean verdicts. Building a judge
 * probes the linter's version first; after that, supervising and judging both go through one lint
 * routine, which labels the run, starts the process and reads the result from the exit code and
 * the summary line. Process records, run records and the latest run's labels pile up in members as
 * a side effect, to be fetched by the caller afterwards. The session and judge labels must be set
 * before a run to appear on it. Operations that would need a language model are refused without
 * starting a process.
 */
#include "glisk/glisk_judge.hpp"

#include <algorithm>
#include <chrono>

#include "glisk/lint_output.hpp"
#include "process/process.hpp"
#include "spawn/spawn.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::glisk {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::Result;

ProviderError probe_error(std::string message)
{
    return ProviderError::with_kind("probe", std::move(message), ProviderErrorKind::spawn);
}

// Gives a judgement its turn label, since a judge query is not accompanied by a turn number: a
// transcript of user, assistant, user, assistant yields 2.
std::uint64_t assistant_turns(provider::Transcript transcript)
{
    return static_cast<std::uint64_t>(std::count_if(transcript.begin(), transcript.end(), [](const auto& message) {
        return message.role == report::Role::assistant;
    }));
}

// Uses the steady clock, so a change of the system time cannot make the difference negative.
// Fractions are cut off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    const auto elapsed = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

Result<std::unique_ptr<GliskJudge>> GliskJudge::create(std::string bin, std::vector<std::string> args,
                                                       std::optional<std::string> config,
                                                       std::optional<std::string> diff_base)
{
    if (platform::text::is_blank(bin)) {
        return std::unexpected(ProviderError::invalid("glisk `bin` is empty"));
    }
    // The constructor is private, so std::make_unique cannot reach it and the new object is handed
    // to the pointer directly.
    std::unique_ptr<GliskJudge> judge(new GliskJudge(std::move(bin)));
    if (auto probed = judge->probe_version(); !probed) {
        return std::unexpected(std::move(probed.error()));
    }
    judge->args_ = std::move(args);
    judge->config_ = std::move(config);
    judge->diff_base_ = std::move(diff_base);
    return judge;
}

// Runs the linter once and waits for it to end. A non-zero exit is not an error at this level: the
// code is handed back, because 1 means a failed lint to run_lint but a failed probe to
// probe_version. Standard input is null, so a linter that reads it meets the end of input instead
// of waiting.
Result<GliskJudge::Captured> GliskJudge::spawn_and_capture(std::vector<std::string> args, const std::string& op)
{
    platform::process::Command command{
        .program = bin_,
        .args = std::move(args),
        .stdin_mode = platform::process::StdinMode::null,
    };
    auto child = spawn::spawn_glisk(registry_, std::move(command), spawn::SpawnContext{op, bin_, report::TelemetryRole::judge},
                                    bin_);
    if (!child) {
        return std::unexpected(std::move(child.error()));
    }
    auto output = platform::process::finish(*child);
    if (!output) {
        return std::unexpected(
            ProviderError::unclassified(op, "glisk `" + bin_ + "` did not complete: " + output.error().message));
    }
    return Captured{std::move(output->stdout_text), std::move(output->stderr_text), output->exit.code};
}

Result<void> GliskJudge::probe_version()
{
    auto captured = spawn_and_capture({"--version"}, "probe");
    if (!captured) {
        return std::unexpected(std::move(captured.error()));
    }
    // The probe is part of building the judge, not of any run.
    registry_.clear();
    if (captured->exit_code != 0) {
        return std::unexpected(probe_error("glisk `" + bin_ + "` (the provider's `bin`) could not answer `--version` (exit "
                                           + std::to_string(captured->exit_code)
                                           + "): " + failure_detail(captured->stderr_bytes, captured->stdout_bytes)));
    }
    const std::string decoded = platform::text::decode_utf8_lossy(captured->stdout_bytes);
    const std::string_view output = platform::text::trim_white_space(decoded);
    const auto words = platform::text::split_white_space(output);
    // The version is taken from the last word, so "glisk 0.4.3" is read as "0.4.3". Blank output
    // gives an empty text to parse, and a version that cannot be read is refused just like one
    // that is too old.
    const auto version = parse_version(words.empty() ? std::string_view{} : words.back());
    if (!version || *version < minimum_version) {
        const std::string minimum(minimum_version_text);
        return std::unexpected(probe_error(
            "glisk `" + bin_ + "` (the provider's `bin`) reports version `" + std::string(output)
            + "`, but quorvel needs glisk " + minimum
            + " or newer (the first release whose `lint` takes `--label`). Upgrade it: `uv tool install --upgrade "
              "'glisk-cli>="
            + minimum + "'`"));
    }
    return {};
}

// Fails when a label is unusable, the process cannot be run, the exit code is neither 0 nor 1, or
// the summary line is absent. A lint that finds failing rules is a normal result with passed set
// to false.
Result<LintOutcome> GliskJudge::run_lint(const std::string& context, const std::string& worktree, std::uint64_t turn)
{
    // Cleared first, so that a run which stops before the linter has finished cannot leave the
    // previous run's labels and id to be taken as its own.
    last_run_.reset();
    std::vector<std::pair<std::string, std::string>> labels;
    if (session_label_) {
        labels.emplace_back("session", *session_label_);
    }
    labels.emplace_back("judge", judge_label_.value_or("glisk"));
    labels.emplace_back("turn", std::to_string(turn));
    // Checked before anything is started, so a refused value is reported with its key and costs no
    // process.
    for (const auto& [key, value] : labels) {
        if (auto fault = label_value_fault(value)) {
            return std::unexpected(ProviderError::with_kind(
                context,
                "cannot label the glisk run `" + key + "=" + value + "`: the value " + std::string(*fault)
                    + ", which glisk's `--label` refuses",
                ProviderErrorKind::other));
        }
    }

    std::vector<std::string> args{"lint",   "--cwd",   worktree, "--format",   "human",
                                  "--color", "never", "--progress", "never"};
    if (config_) {
        args.insert(args.end(), {"-c", *config_});
    }
    if (diff_base_) {
        args.insert(args.end(), {"--diff", "--diff-base", *diff_base_});
    }
    // For session s1, turn 3 and no judge label this adds session=s1, judge=glisk and turn=3, each
    // behind its own --label. The configured arguments come last, after the flags set here.
    for (const auto& [key, value] : labels) {
        args.insert(args.end(), {"--label", key + "=" + value});
    }
    args.insert(args.end(), args_.begin(), args_.end());

    const auto started = std::chrono::steady_clock::now();
    auto captured = spawn_and_capture(std::move(args), context);
    if (!captured) {
        return std::unexpected(std::move(captured.error()));
    }
    const std::string errors = platform::text::decode_utf8_lossy(captured->stderr_bytes);
    // Recorded before the exit code is looked at: a run that fails below
    // still shows in the report.
    last_run_ = provider::JudgeRun{{}, run_id(errors), recorded_labels(labels, args_), std::nullopt};
    // The time covers starting the linter as well as waiting for it. A process that could not be
    // started or finished has returned above and gets no record.
    provider::FinishedRunRecord record;
    record.tool_ms = elapsed_ms(started);
    record.role = report::TelemetryRole::judge;
    records_.push_back(std::move(record));

    const std::string decoded = platform::text::decode_utf8_lossy(captured->stdout_bytes);
    // Only the end is trimmed, so any indentation on the report's first line survives. The summary
    // is taken out before the output is moved into the outcome.
    std::string output(platform::text::trim_end_white_space(decoded));
    std::optional<std::string> summary = summary_line(output);
    // The exit code alone does not decide: both 0 and 1 also need a summary line. Without that
    // rule a silent exit 0 would count as a pass, and a silent exit 1 would send the worker an
    // empty message. Any other code means the lint gave no verdict, so it becomes an error and not
    // a failed lint.
    switch (captured->exit_code) {
    case 0:
        if (!summary) {
            return std::unexpected(ProviderError::with_kind(
                context, "glisk exited 0 but wrote no report (expected its summary line on stdout)",
                ProviderErrorKind::protocol));
        }
        return LintOutcome{true, std::move(*summary), {}};
    case 1:
        if (!summary) {
            return std::unexpected(ProviderError::with_kind(
                context, "glisk exited 1 (at least one rule fails) but wrote no report: there is nothing to hand the worker",
                ProviderErrorKind::protocol));
        }
        return LintOutcome{false, std::move(*summary), std::move(output)};
    default:
        return std::unexpected(ProviderError::with_kind(
            context,
            "glisk could not complete (exit " + std::to_string(captured->exit_code)
                + "): " + failure_detail(captured->stderr_bytes, captured->stdout_bytes),
            ProviderErrorKind::other));
    }
}

void GliskJudge::reset_run()
{
    registry_.clear();
    records_.clear();
}

// A null session removes the label, so later runs carry no session label instead of an outdated
// one.
void GliskJudge::set_history_session(const std::optional<provider::HistorySession>& session)
{
    session_label_ = session ? std::optional(session->session) : std::nullopt;
}

// Refuses at once, as do the two variants below; their event callbacks are never called.
Result<provider::AgentReply> GliskJudge::respond(const skill::SkillRef&, provider::Transcript,
                                                 std::optional<std::string_view>)
{
    return std::unexpected(provider::judge_only_refusal("runs no agent turn"));
}

Result<provider::AgentReply> GliskJudge::respond_with_events(const skill::SkillRef&, provider::Transcript,
                                                             std::optional<std::string_view>,
                                                             const provider::ToolEventCallback&)
{
    return std::unexpected(provider::judge_only_refusal("runs no agent turn"));
}

Result<provider::AgentReply> GliskJudge::respond_observed(const skill::SkillRef&, provider::Transcript,
                                                          std::optional<std::string_view>,
                                                          const provider::ActionEventCallback&)
{
    return std::unexpected(provider::judge_only_refusal("runs no agent turn"));
}

Result<provider::UserReply> GliskJudge::play_user(std::string_view, provider::Transcript,
                                                  std::optional<std::string_view>)
{
    return std::unexpected(provider::judge_only_refusal("cannot play the simulated user"));
}

// Transcript and session play no part: the worktree's state decides, and the request's turn serves
// as a label. On a failed lint the full report becomes the message and the summary line goes with
// it. Usage is left absent, so a supervisor phase does not report a token count of zero for the
// linter.
Result<provider::SupervisorReply> GliskJudge::supervise(const provider::SupervisorRequest& request,
                                                        provider::Transcript, std::optional<std::string_view>)
{
    auto lint = run_lint("supervise", request.worktree, request.turn);
    if (!lint) {
        return std::unexpected(std::move(lint.error()));
    }
    if (lint->passed) {
        return provider::SupervisorReply{std::nullopt, provider::SupervisorDone{std::move(lint->summary)}};
    }
    return provider::SupervisorReply{std::nullopt,
                                     provider::SupervisorContinue{std::move(lint->report), std::move(lint->summary)}};
}

// The evidence can be ignored because the request already carries the worktree.
Result<provider::SupervisorReply> GliskJudge::supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                      provider::Transcript transcript,
                                                                      std::optional<std::string_view> session,
                                                                      const provider::EvidenceContext&)
{
    return supervise(request, transcript, session);
}

// The criterion in the query is not read, so the verdict on a boolean query rests on the lint of
// the tree alone, with the summary line as its reason. The kind is checked before the worktree, so
// a numeric query is refused for its kind even when the tree is absent too.
Result<report::JudgeVerdict> GliskJudge::judge_tree(const provider::JudgeQuery& query, provider::Transcript transcript,
                                                    const std::optional<std::string>& worktree)
{
    if (query.kind == report::JudgeKind::numeric) {
        return std::unexpected(provider::judge_only_refusal("scores no number"));
    }
    if (!worktree) {
        return std::unexpected(ProviderError::invalid(
            "an glisk judgement needs the worktree to lint (`EvidenceContext::worktree`), and none was supplied"));
    }
    auto lint = run_lint("judge", *worktree, assistant_turns(transcript));
    if (!lint) {
        return std::unexpected(std::move(lint.error()));
    }
    return report::JudgeVerdict{report::JudgeValue::boolean(lint->passed), std::move(lint->summary), std::nullopt};
}

Result<report::JudgeVerdict> GliskJudge::judge(const provider::JudgeQuery& query, provider::Transcript transcript)
{
    return judge_tree(query, transcript, std::nullopt);
}

Result<report::JudgeVerdict> GliskJudge::judge_with_evidence(const provider::JudgeQuery& query,
                                                             provider::Transcript transcript,
                                                             const provider::EvidenceContext& evidence)
{
    return judge_tree(query, transcript, evidence.worktree);
}

Result<provider::AssessmentReply> GliskJudge::assess(std::string_view, provider::Transcript)
{
    return std::unexpected(provider::judge_only_refusal("writes no assessment"));
}

Result<provider::AssessmentReply> GliskJudge::assess_with_evidence(std::string_view, provider::Transcript,
                                                                   const provider::EvidenceContext&)
{
    return std::unexpected(provider::judge_only_refusal("writes no assessment"));
}

// The hook goes to the registry that later linter starts are given. The version probe has already
// run by the time a caller holds the judge, so the hook does not see it.
void GliskJudge::install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook)
{
    registry_.install_hook(hook);
}

}  // namespace quorvel::glisk
