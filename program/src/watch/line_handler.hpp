#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"
#include "watch/follow.hpp"

namespace quorvel::watch {

// Where the handler's text goes; the sink writes and flushes, failing with
// an `Io` error.
using OutputSink = std::function<std::expected<void, cli::CliError>(std::string_view text)>;

// The handler `quorvel watch` gives the follower, with its own state for
// one watch. Each line is read as JSON ("the watch stream is unreadable:
// {}"); a `type` of "result" is read as the run's result (its exit code
// ends the watch; "the watch stream's result is unreadable: {}"), "failure"
// as its failure report (ends the watch with 2; "the watch stream's failure
// is unreadable: {}"), anything else as an observation, which goes on and
// shows nothing when it cannot be read. The `json` format writes every line
// as received; `text` writes the line's console text, if any. The sink is
// called after every line, with nothing to write when there is nothing to
// show, so that each line is flushed.
LineHandler line_handler(cli::Format format, OutputSink out);

}  // namespace quorvel::watch
