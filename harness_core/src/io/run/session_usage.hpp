#pragma once

#include <optional>

#include "io/run/session_checks.hpp"
#include "domain/usage/usage.hpp"
#include "io/run/run_result.hpp"

namespace tavrin_core::io::run {

// Makes the usage of `result`, the run that fed the named `session`, the
// turn's own: when the run continued the stored harness session (the bound
// identity ran and reported the stored token) and the store kept that
// session's previous report, the figures the harness prints as running
// totals become the growth since then, and the result is settled again on
// them. Returns the usage to keep with the session for its next turn: the
// one the harness reported, else (a turn that reported none) the previous
// report of the same session. Never fails.
std::optional<domain::usage::Usage> settle_session_usage(const std::optional<NamedSession>& session,
                                                         RunResult& result);

}  // namespace tavrin_core::io::run
