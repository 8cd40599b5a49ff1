/*
 * Turns the outcome of a run into the journal's result record, and that record into JSON. The
 * outcome is first copied into a plain `Finished`, its evals converted one by one in their order,
 * and the `write_members` overloads then write that value out, nested records going through the
 * report helpers. The overloads neither open nor end the object, so the caller can put members of
 * its own first, as the publisher does with `type`.
 */
#include "watch/finished.hpp"

#include <algorithm>

#include "report/record_writer.hpp"
#include "report/report_writer.hpp"

namespace quorvel::watch {

using platform::json::ObjectWriter;

std::int32_t exit_code_of(const engine::RunOutcome& outcome)
{
    // A boolean eval without a verdict counts as failed: a completed run whose one boolean eval
    // has an empty `passed` gives 1, while a lone numeric eval scoring 0.0 gives 0.
    const bool failed_eval = std::ranges::any_of(outcome.evals, [](const engine::EvalOutcome& eval) {
        return eval.kind == report::JudgeKind::boolean && !eval.passed.value_or(false);
    });
    return outcome.completed && !failed_eval ? 0 : 1;
}

Finished build_finished(const engine::RunOutcome& outcome, std::int32_t exit_code, std::uint64_t elapsed_ms)
{
    // The exit code is recorded as passed in, not worked out again from the outcome.
    Finished finished{
        .exit_code = exit_code,
        .elapsed_ms = elapsed_ms,
        .completed = outcome.completed,
        .hit_max_turns = outcome.hit_max_turns,
        .max_turns = outcome.max_turns,
        .report = outcome.report,
    };
    if (outcome.done_when) {
        finished.done_when = FinishedCheck{outcome.done_when->criterion, outcome.done_when->satisfied};
    }
    finished.evals.reserve(outcome.evals.size());
    for (const auto& eval : outcome.evals) {
        finished.evals.push_back(finished_eval(eval));
    }
    return finished;
}

FinishedEval finished_eval(const engine::EvalOutcome& eval)
{
    if (eval.kind == report::JudgeKind::numeric) {
        // The engine gives every numeric outcome its score.
        return {FinishedEval::Numeric{eval.criterion, eval.score.value_or(0.0), eval.reason}};
    }
    // The same default as in `exit_code_of`, so an eval without a verdict that made the code 1
    // also shows as not passed.
    return {FinishedEval::Boolean{eval.criterion, eval.passed.value_or(false), eval.reason}};
}

void write_members(ObjectWriter& object, const Finished& finished)
{
    object.field_i32("exit_code", finished.exit_code);
    object.field_u64("elapsed_ms", finished.elapsed_ms);
    object.field_bool("completed", finished.completed);
    object.field_bool("hit_max_turns", finished.hit_max_turns);
    object.field_u32("max_turns", finished.max_turns);
    if (finished.done_when) {
        report::field_record(object, "done_when", *finished.done_when);
    }
    if (!finished.evals.empty()) {
        report::field_records(object, "evals", finished.evals);
    }
    report::field_record(object, "report", finished.report);
}

void write_members(ObjectWriter& object, const FinishedCheck& check)
{
    object.field_string("criterion", check.criterion);
    object.field_bool("satisfied", check.satisfied);
}

void write_members(ObjectWriter& object, const FinishedEval& eval)
{
    if (const auto* boolean = std::get_if<FinishedEval::Boolean>(&eval.result)) {
        object.field_tag_str("kind", "boolean");
        object.field_string("criterion", boolean->criterion);
        object.field_bool("passed", boolean->passed);
        object.field_string("reason", boolean->reason);
        return;
    }
    // With two alternatives this is the numeric one; a third would make `std::get` throw here.
    const auto& numeric = std::get<FinishedEval::Numeric>(eval.result);
    object.field_tag_str("kind", "numeric");
    object.field_string("criterion", numeric.criterion);
    object.field_f64("score", numeric.score);
    object.field_string("reason", numeric.reason);
}

}  // namespace quorvel::watch
