#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/readers/seen.hpp"
#include "watch/finished.hpp"

// The text a watcher shows for each journal record. The three functions are
// the whole of what the line handler asks of the console text, kept apart
// so that a fuller rendering of a run can replace them without touching the
// handler. Outside text is sanitized before it reaches the terminal.
namespace quorvel::watch {

// The text of one observation, nothing when it shows nothing. A worker's
// message is held in `pending_reply` until the worker's turn closes.
std::optional<std::string> seen_text(std::optional<std::string>& pending_reply, const report::Seen& seen);

// The closing summary of a finished run, every line ending in a line feed.
std::string summary_text(const Finished& finished);

// The one line shown for a failed run.
std::string failure_text(std::string_view message);

}  // namespace quorvel::watch
