/*
 * Carries a plan through to its report. run builds the provider, and run_with_provider then holds
 * the conversation, has the finish criterion judged, scores the evals in plan order, asks for the
 * optional assessment and assembles the report. One Engine is shared by all these steps, and the
 * judging steps gather fresh evidence from it before they call the provider. The first provider
 * error ends the run, and once the engine exists the failure carries the telemetry, processes and
 * judge decisions gathered up to then.
 */
#include "engine/run.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "engine/conversation.hpp"
#include "engine/usage_sum.hpp"
#include "provider/construction.hpp"

namespace quorvel::engine {
namespace {

provider::EvidenceContext run_evidence(const Engine& engine)
{
    // A side effect on the provider, even though the engine is const: the history session is set
    // before the judge or assessment call that follows.
    engine.provider.set_history_session(provider::HistorySession{engine.session, std::nullopt});
    provider::EvidenceContext evidence;
    for (const auto& record : engine.provider.session_records()) {
        // Only the agent's history files count as evidence. Those of judge runs are left out, so a
        // verdict is not handed the histories of earlier judging.
        if (record.role == report::TelemetryRole::agent && record.history_file) {
            evidence.history_files.push_back(*record.history_file);
        }
    }
    evidence.artifacts = *engine.artifacts.read();
    evidence.worktree = *engine.worktree.read();
    return evidence;
}

// The order of the tests decides which cause is reported. The error comes first because a failed
// result has no outcome to read, and a completion reason wins over a settled reason or an early
// stop when several are set.
report::SettleCause settle_cause(const std::expected<ConversationOutcome, provider::ProviderError>& result)
{
    if (!result) {
        return report::MemberSettled{"the conversation failed: " + result.error().to_string()};
    }
    if (result->completion_reason) {
        return report::ConversationCompleted{*result->completion_reason};
    }
    if (result->settled_reason) {
        return report::MemberSettled{*result->settled_reason};
    }
    if (result->stopped_early) {
        return report::MemberSettled{"the run was short-circuited before it reached a completion decision"};
    }
    return report::MemberSettled{"the conversation ended without a completion decision"};
}

// Reads the engine and provider at the moment of failure, so work done before the error is still
// reported. The judge decisions are copied.
RunFailure failure(const Engine& engine, provider::ProviderError error)
{
    return RunFailure{
        .error = cli::CliError::run(std::move(error)),
        .telemetry = telemetry(engine),
        .processes = engine.provider.spawned_processes(),
        .judge_decisions = *engine.judged_turns.read(),
    };
}

// A scale bound as the shortest decimal that reads back, never in exponent
// form: 5, 0.5 and 10000000000000000, not 5.0 or 1e+16.
std::string bound_text(double value)
{
    // In fixed form the largest double has 309 digits and the smallest ones need well under 400
    // characters, so 512 is enough and the conversion's error code is not consulted.
    std::array<char, 512> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), written.ptr);
}

// The type is tested before the value is read. A judge that answers with a number, even 1, does
// not count as true.
bool is_true(const report::JudgeValue& value)
{
    return value.is_boolean() && value.as_boolean();
}

}  // namespace

std::expected<ConversationOutcome, provider::ProviderError> converse(Engine& engine,
                                                                     const config::ConversationSettings& settings,
                                                                     bool observed, const RunObserver& observer)
{
    engine.conversation_started = true;
    auto result = conversation_loop(engine, settings, observed, observer);
    // Settles the inbox channel after a failed conversation as well as a successful one, and
    // before any verdict on the finished work is requested.
    if (engine.inbox) {
        engine.inbox->channel().settle(notes::settle_reason(settle_cause(result)));
    }
    return result;
}

provider::Result<report::JudgeVerdict> judge_boolean(Engine& engine, std::string_view criterion,
                                                     provider::Transcript transcript)
{
    const auto evidence = run_evidence(engine);
    const provider::JudgeQuery query{std::string(criterion), report::JudgeKind::boolean, std::nullopt};
    return engine.provider.judge_with_evidence(query, transcript, evidence);
}

provider::Result<report::JudgeVerdict> judge_numeric(Engine& engine, std::string_view criterion, double min,
                                                     double max, provider::Transcript transcript)
{
    // Rejected before any evidence is gathered or the provider is called. Bounds of 5 and 1 give
    // "min (5) greater than max (1)", while equal bounds are accepted.
    if (max < min) {
        return std::unexpected(provider::ProviderError::invalid("numeric judge scale has min (" + bound_text(min)
                                                                + ") greater than max (" + bound_text(max) + ")"));
    }
    const auto evidence = run_evidence(engine);
    const provider::JudgeQuery query{std::string(criterion), report::JudgeKind::numeric, provider::Scale{min, max}};
    return engine.provider.judge_with_evidence(query, transcript, evidence);
}

provider::Result<provider::AssessmentReply> assess(Engine& engine, std::string_view prompt,
                                                   provider::Transcript transcript)
{
    const auto evidence = run_evidence(engine);
    return engine.provider.assess_with_evidence(prompt, transcript, evidence);
}

std::expected<RunOutcome, RunFailure> run_with_provider(const config::RunPlan& plan, provider::Provider& provider,
                                                        RunOptions options)
{
    const bool observed = options.observer.has_value();
    const RunObserver observer = observed ? std::move(*options.observer) : RunObserver(observer::noop);
    Engine engine(plan.session, plan.max_turns, plan.settle_on_noop, provider, std::move(options.inbox));

    auto conversed = converse(engine, plan.conversation, observed, observer);
    if (!conversed) {
        return std::unexpected(failure(engine, std::move(conversed.error())));
    }
    ConversationOutcome outcome = std::move(*conversed);
    const provider::Transcript transcript = outcome.transcript;

    RunOutcome result;
    std::vector<report::NamedVerdict> verdicts;
    // Without any criterion there is no judge call, and `result.done_when` stays empty, which
    // selects the other branches for `completed` below.
    if (auto check = criteria_section(engine, plan.done_when)) {
        auto verdict = judge_boolean(engine, *check, transcript);
        if (!verdict) {
            return std::unexpected(failure(engine, std::move(verdict.error())));
        }
        // The value is read here because the next line moves the verdict away.
        result.done_when = DoneWhenCheck{*check, is_true(verdict->value)};
        verdicts.push_back(report::NamedVerdict{*check, report::JudgeKind::boolean, std::move(*verdict)});
    }

    const auto& user = plan.conversation.user;
    // The user's own limit takes precedence over the plan's: 4 against a plan limit of 10 gives 4.
    result.max_turns = user && user->max_turns ? *user->max_turns : plan.max_turns;
    // Only assistant messages count as turns, so user messages do not use up the limit.
    const auto turns = static_cast<std::uint64_t>(std::count_if(
        outcome.transcript.begin(), outcome.transcript.end(),
        [](const auto& message) { return message.role == report::Role::assistant; }));
    const bool capped = turns >= result.max_turns;
    // A judged criterion alone decides completion, so a run can both complete and hit the limit: 4
    // turns of 4 with a satisfied criterion sets both when there is a user. Without a criterion, a
    // run with a user that reaches the limit is incomplete, and any other run is complete unless
    // it was settled for some reason.
    if (result.done_when) {
        result.completed = result.done_when->satisfied;
        result.hit_max_turns = user.has_value() && capped;
    } else if (user && capped) {
        result.completed = false;
        result.hit_max_turns = true;
    } else {
        result.completed = !outcome.settled_reason.has_value();
    }
    // A run the observer cut short never reached its end, whatever the
    // criterion says of the work so far.
    if (outcome.stopped_early) {
        result.completed = false;
    }

    for (const auto& eval : plan.evals) {
        const auto kind = eval.numeric ? report::JudgeKind::numeric : report::JudgeKind::boolean;
        auto verdict = eval.numeric ? judge_numeric(engine, eval.criterion, eval.numeric->min, eval.numeric->max,
                                                    transcript)
                                    : judge_boolean(engine, eval.criterion, transcript);
        if (!verdict) {
            return std::unexpected(failure(engine, std::move(verdict.error())));
        }
        // Copies the reason now, since the verdict is moved into the report's list at the end of
        // the loop. Either the score or the passed flag is then filled, depending on the kind of
        // eval.
        EvalOutcome entry{eval.criterion, verdict->reason, kind, std::nullopt, std::nullopt};
        if (eval.numeric) {
            // A yes or no answer to a numeric eval has no number to read, so it scores the bottom
            // of the scale: on 1 to 5, even true gives 1.
            entry.score = verdict->value.is_boolean() ? eval.numeric->min : verdict->value.as_number();
        } else {
            entry.passed = is_true(verdict->value);
        }
        result.evals.push_back(std::move(entry));
        verdicts.push_back(report::NamedVerdict{eval.criterion, kind, std::move(*verdict)});
    }

    std::optional<std::string> assessment;
    if (plan.assessment) {
        auto assessed = assess(engine, *plan.assessment, transcript);
        if (!assessed) {
            return std::unexpected(failure(engine, std::move(assessed.error())));
        }
        // The assessment happens after the conversation's totals were taken, so its usage is added
        // here to reach the report.
        add_usage(outcome.usage, assessed->usage);
        assessment = std::move(assessed->text);
    }

    // Read again because the verdicts and the assessment came after the snapshot in the outcome.
    // This must stay ahead of assemble_report, which moves the outcome away.
    outcome.telemetry = telemetry(engine);
    outcome.processes = provider.spawned_processes();
    result.report = assemble_report(std::move(outcome), std::move(verdicts), std::move(assessment));
    return result;
}

std::expected<RunOutcome, RunFailure> run(config::RunPlan plan, RunOptions options)
{
    auto built = provider::from_config(plan.provider);
    if (!built) {
        // Without a provider, converse is never reached, so the inbox channel has to be settled
        // here.
        if (options.inbox) {
            notes::settle_no_conversation(options.inbox->channel());
        }
        // No engine exists yet, so there is no telemetry, process or judge decision to attach.
        return std::unexpected(RunFailure{std::move(built.error()), std::nullopt, {}, {}});
    }
    std::unique_ptr<provider::Provider> provider = std::move(*built);
    // The hook wraps the provider before the engine receives it, so the whole conversation and all
    // judging go through the wrapped one.
    if (options.spawn_hook) {
        provider = provider::with_spawn_hook(std::move(provider), options.spawn_hook);
    }
    return run_with_provider(plan, *provider, std::move(options));
}

}  // namespace quorvel::engine
