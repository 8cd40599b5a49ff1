#pragma once

namespace tavrin_core::domain::events {

// How a harness marks the turns of its output: not at all, with
// "turn.started"/"turn.completed" lines, or with step start and finish lines.
enum class TurnMarkers { none, turn, step };

}  // namespace tavrin_core::domain::events
