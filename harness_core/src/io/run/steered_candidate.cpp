/*
 * Runs one candidate of a steered run, either wholly through a control server or as a live child
 * whose input and output lines pass through the shared TurnControl. On the live path,
 * steer_candidate installs the turn state before calling `live_turn`, because the opening frames
 * that open_steered_turn writes come from that state.
 */
#include "io/run/steered_candidate.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "domain/harness/invariant.hpp"
#include "io/run/dialogue_turn.hpp"

namespace tavrin_core::io::run {

using domain::harness::ControlShape;
using domain::http::HttpDialect;

ControlledResult steer_candidate(const ControlContext& context, std::size_t position, std::string_view identity,
                                 const ControlServerCandidate& candidate, const SteeredLiveTurn& live_turn)
{
    const auto* descriptor = candidate.descriptor;
    if (descriptor == nullptr || !descriptor->control) {
        domain::harness::broken_invariant("validate_control refuses a controlled candidate with no mechanism");
    }
    TurnControl& control = *context.turn_handle;
    const std::string prompt = context.prompt_for(position);
    const ControlShape shape = *descriptor->control;
    // These two shapes return early and use neither `live_turn` nor the turn state set up below.
    if (shape == ControlShape::opencode_http || shape == ControlShape::crush_http) {
        const HttpDialect dialect = shape == ControlShape::opencode_http ? HttpDialect::opencode : HttpDialect::crush;
        return {run_control_server_turn(dialect, control, candidate, prompt, context, context.permission_mode), {}};
    }
    install_dialogue_turn(context, shape, descriptor->modes, identity, candidate.model, prompt);
    ControlledResult outcome = live_turn(control, prompt);
    // Must come before finish_turn, which leaves the handle without the turn whose findings are
    // read here.
    absorb_dialogue(outcome.result, control);
    control.finish_turn();
    return outcome;
}

void open_steered_turn(TurnControl& control, platform::UniqueFd child_stdin, std::string_view prompt)
{
    control.attach_stdin(std::move(child_stdin));
    for (const auto& frame : control.opening_frames(prompt)) {
        if (auto written = control.write_stdin(frame); !written) {
            std::fprintf(stderr, "tavrin: warning: could not open the controlled turn: %s\n",
                         written.error().message.c_str());
            return;
        }
    }
}

bool offer_steered_line(TurnControl& control, std::string_view line,
                        const std::function<bool(std::string_view)>& live)
{
    // The control turn's verdict comes first. For a dialogue `live` still gets the closing line,
    // but its answer is dropped: the turn is over even if `live` returns false.
    if (control.on_output_line(line)) {
        control.close_stdin();
        if (control.is_dialogue()) {
            (void)live(line);
            return true;
        }
    }
    return live(line);
}

}  // namespace tavrin_core::io::run
