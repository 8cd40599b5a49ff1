#pragma once

#include <optional>
#include <string>

#include "report/readers/seen.hpp"

namespace quorvel::console {

// The console's state over one run or one watch: the worker's latest reply,
// held until the worker's turn closes so that it is shown on that line.
using PendingReply = std::optional<std::string>;

// The text of one observation, possibly of several lines, without a final
// line feed; nothing for an observation the console does not show. A
// worker's message only replaces `pending_reply`; the worker's
// `turn_closed` takes it. Outside text is sanitized.
std::optional<std::string> render_seen(PendingReply& pending_reply, const report::Seen& seen);

}  // namespace quorvel::console
