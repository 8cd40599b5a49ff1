#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/harness/control_shape.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/control_context.hpp"
#include "io/run/run_result.hpp"
#include "io/run/turn_control.hpp"

namespace tavrin_core::io::run {

// Installs a fresh turn state on the run's turn handle for a candidate
// steered over its standard streams: stdin frames for
// claude-control-request, a new dialogue for codex-app-server and
// acp-cancel. The dialogue resumes the run's named session only for a codex
// candidate whose identity the session is bound to, and refuses approval
// requests as the harness's mode table says for the run's mode (without an
// entry, in every mode but auto and bypass). Other shapes install nothing.
void install_dialogue_turn(const ControlContext& context, domain::harness::ControlShape shape,
                           std::span<const domain::harness::ModeSupport> modes, std::string_view identity,
                           const std::optional<std::string>& model, std::string_view prompt);

// Copies what the turn's dialogue found out into `result`: the session id,
// the model the harness reported, its transcript (when not empty), and a
// refusal over a model mismatch as a failed result. Does nothing when the
// turn is no dialogue; call it before the turn is finished.
void absorb_dialogue(RunResult& result, const TurnControl& control);

}  // namespace tavrin_core::io::run
