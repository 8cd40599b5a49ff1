/*
 * Settles what a result says about failure by weighing its failure kind against the signs of work
 * it shows.
 */
#include "io/run/run_result.hpp"

namespace tavrin_core::io::run {

using domain::events::Status;
using domain::signals::FailureKind;

bool RunResult::shows_no_work() const {
    if (events) {
        for (const auto& event : *events) {
            if (event.kind == "tool_call" || event.kind == "tool_result") {
                return false;
            }
        }
    }
    // An absent count is treated like zero: neither proves that work was done.
    for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                              usage.cache_write_tokens}) {
        if (count && *count > 0) {
            return false;
        }
    }
    if (usage.cost_usd && *usage.cost_usd > 0) {
        return false;
    }
    if (failure_kind == FailureKind::server_overloaded && text && !text->empty()) {
        return false;
    }
    return true;
}

RunResult RunResult::finalize(RunResult result) {
    // A clean exit with 12 output tokens loses its failure kind and the source together. Without
    // an exit code the kind stays, since an empty optional never equals 0.
    if (result.failure_kind && *result.failure_kind != FailureKind::tool_deferred &&
        result.status == Status::ok && result.exit_code == 0 && !result.shows_no_work()) {
        result.failure_kind.reset();
        result.failure_kind_source.reset();
    }
    bool failed = result.status == Status::nonzero || result.status == Status::timeout ||
                  result.status == Status::cancelled;
    // `work` is computed afresh on each call, so settle_session_usage can call again after
    // changing the usage. A result that keeps its failure kind gets none, even after a timeout.
    if (!result.failure_kind && failed) {
        result.work = result.shows_no_work() ? domain::history::RunWork::none
                                             : domain::history::RunWork::done;
    } else {
        result.work.reset();
    }
    return result;
}

}  // namespace tavrin_core::io::run
