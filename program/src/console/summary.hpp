#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/usage.hpp"
#include "watch/finished.hpp"

namespace quorvel::console {

// The closing summary of a finished run, every line ending in a line feed:
// the "done:" rule, the status, the completion check when there was one,
// the usage, one line per eval and the assessment when there is one.
std::string summary(const watch::Finished& finished);

// The one rule line shown for a failed run.
std::string failure_text(std::string_view message);

// "[PASS]", "[FAIL]" or "[score]", the criterion and " — reason" when the
// reason is not empty. Not sanitized.
std::string eval_line(const watch::FinishedEval& eval);

// "completed", "incomplete — {settled reason}", "incomplete — hit the turn
// cap ({max_turns})" or "incomplete". Not sanitized.
std::string status_text(bool completed, const std::optional<std::string>& settled_reason, bool hit_max_turns,
                        std::uint32_t max_turns);

// The present counters and cost, or "none reported". A cost that is not
// finite is left out, as its JSON form (null) reads back.
std::string usage_text(const std::optional<report::Usage>& usage);

}  // namespace quorvel::console
