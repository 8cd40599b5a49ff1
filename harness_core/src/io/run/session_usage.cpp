#include "io/run/session_usage.hpp"

#include "domain/harness/harness_descriptor.hpp"
#include "domain/usage/running_totals.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::usage::Usage;

// The store's last report of the harness session `result` continued, or
// nullptr when the run started another one, ran on another identity, or
// the store kept none.
const Usage* previous_report(const std::optional<NamedSession>& session, const RunResult& result)
{
    if (!session || !session->continuing || !session->record || !session->record->reported_usage) {
        return nullptr;
    }
    if (result.harness_id != session->harness || !result.session_id || result.session_id != session->token) {
        return nullptr;
    }
    return &*session->record->reported_usage;
}

}  // namespace

std::optional<Usage> settle_session_usage(const std::optional<NamedSession>& session,
                                          RunResult& result)
{
    const std::optional<Usage> reported = result.usage.is_empty() ? std::nullopt : std::optional(result.usage);
    const Usage* previous = previous_report(session, result);
    if (previous == nullptr) {
        return reported;
    }
    if (!reported) {
        // Calls of a turn that printed no usage (killed before its summary)
        // still show in the next report, which then counts them.
        return *previous;
    }
    const auto* descriptor = domain::harness::find_descriptor(result.harness);
    if (descriptor == nullptr) {
        return reported;
    }
    result.usage = domain::usage::turn_usage(result.usage, *previous, descriptor->resumed_usage);
    // Whether a failed turn did any work is a question about its own figures.
    result = RunResult::finalize(std::move(result));
    return reported;
}

}  // namespace tavrin_core::io::run
