#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "io/run/run_error.hpp"
#include "io/run/run_request.hpp"
#include "provider/error.hpp"
#include "provider/provider.hpp"
#include "report/tool_event.hpp"
#include "tavrin/report/parsed_run.hpp"
#include "tavrin/turn_request.hpp"

namespace quorvel::tavrin {

// The harness runner's request for `request`'s turn: its one prompt, its
// configuration files, mock harnesses, system prompt, session, working
// directory, history name and labels, events, control and mode; history
// on, streaming off, and the runner's warnings and refusals naming the
// tavrin.toml settings rather than the `tavrin` command's flags.
// Everything else is left to the runner's configuration.
tavrin_core::io::run::RunRequest run_request(const TurnRequest& request);

// Runs the turn in this process, collected: no child, no console handler,
// a token nobody sets. Fails with `run_failed` for a run the runner refuses,
// else as the report's reading does.
provider::Result<report::ParsedRun> run_in_process(std::string_view op, const TurnRequest& request);

// A streamed turn that `on_event` stopped: the tool events seen until then.
struct StoppedTurn {
    std::vector<quorvel::report::ToolEvent> events;
};

using StreamedTurn = std::variant<report::ParsedRun, StoppedTurn>;

// Runs the turn in this process, streamed: every action event of the
// harness goes to `on_event` as it happens, on whichever thread reads the
// harness; a true answer stops the run, and then the turn is stopped
// whatever the run returned. Fails as `run_in_process` does.
provider::Result<StreamedTurn> run_in_process_streamed(std::string_view op, const TurnRequest& request,
                                                       const provider::ActionEventCallback& on_event);

// "tavrin run failed: {message}", kind protocol, with `op` as context.
provider::ProviderError run_failed(std::string_view op, const tavrin_core::io::run::RunError& error);

}  // namespace quorvel::tavrin
