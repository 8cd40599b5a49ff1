#pragma once

#include "domain/usage/usage.hpp"

namespace tavrin_core::domain::usage {

// Which figures a harness prints, for a session it resumed, as the whole
// session's running total rather than as the turn's own.
struct RunningTotals {
    bool tokens = false;  // the four token counts
    bool cost = false;    // cost_usd

    bool operator==(const RunningTotals&) const = default;
};

// The turn's own usage, given what the harness reported for it and what it
// reported for the previous turn of the same session: each member `totals`
// marks is the difference of the two, or the reported figure when the
// previous report lacks it; the other members are the reported ones. When a
// marked figure went down (a new session, a compacted context), the whole
// report is the turn's own. Never fails.
Usage turn_usage(const Usage& reported, const Usage& previous, RunningTotals totals);

}  // namespace tavrin_core::domain::usage
