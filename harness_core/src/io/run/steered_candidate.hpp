#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>

#include "io/run/control_context.hpp"
#include "io/run/control_server_turn.hpp"
#include "io/run/run_result.hpp"
#include "io/run/turn_control.hpp"

namespace tavrin_core::io::run {

// What one candidate of a live run produced: its result, and the indexes of
// the events the live path already wrote to the history (none for a turn
// run through a control server).
struct ControlledResult {
    RunResult result{};
    std::set<std::uint64_t> written{};
};

// Runs the candidate's child as a live turn steered by `control`: the turn's
// opening frames are written first and every output line is offered to the
// turn before the live-event path (see offer_steered_line).
using SteeredLiveTurn = std::function<ControlledResult(TurnControl& control, std::string_view prompt)>;

// One candidate of a run that steers its turns, chosen by its harness's
// control shape. An opencode or crush candidate runs its whole turn through
// a pooled control server. Any other gets a fresh turn state (stdin frames
// or a dialogue), runs `live_turn`, takes in what the dialogue found and
// leaves the handle with no turn, so nothing carries over to the next
// candidate. A harness without a control shape is a broken invariant: the
// run refuses such a selection before anything starts.
ControlledResult steer_candidate(const ControlContext& context, std::size_t position, std::string_view identity,
                                 const ControlServerCandidate& candidate, const SteeredLiveTurn& live_turn);

// Gives the child's standard input to the turn and writes the turn's opening
// frames for `prompt` in order. At the first failed write the rest are
// dropped with the warning "could not open the controlled turn: {}"; the
// turn goes on.
void open_steered_turn(TurnControl& control, platform::UniqueFd child_stdin, std::string_view prompt);

// Handles one output line of a steered turn (decoded, line end removed):
// the turn sees it first. When the turn is over the child's input is
// closed; a dialogue harness does not exit by itself, so its turn ends here
// after `live` has seen the line. Otherwise `live` decides, as for any live
// line. True when the turn is over.
bool offer_steered_line(TurnControl& control, std::string_view line,
                        const std::function<bool(std::string_view)>& live);

}  // namespace tavrin_core::io::run
