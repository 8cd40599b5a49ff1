#pragma once

#include <string_view>

namespace quorvel::report {

// Who spoke: the simulated user, the worker agent, or the system prompt.
enum class Role { user, assistant, system };

// Whether an evaluation criterion is judged true/false or on a scale.
enum class JudgeKind { boolean, numeric };

// A judge's answer to one supervision request.
enum class Decision { done, continue_, no_instruction, unparseable, error };

// The side of a harness run: the worker agent or the judge side.
enum class TelemetryRole { agent, judge };

// The written word of each variant ("assistant", "no_instruction", ...).
std::string_view word(Role role);
std::string_view word(JudgeKind kind);
std::string_view word(Decision decision);
std::string_view word(TelemetryRole role);

}  // namespace quorvel::report
