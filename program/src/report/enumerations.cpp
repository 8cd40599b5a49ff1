/*
 * Gives enumeration values their written words as views of string literals, so a result stays
 * valid for the whole run and needs no owner.
 */
#include "report/enumerations.hpp"

namespace quorvel::report {

std::string_view word(Role role)
{
    switch (role) {
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::system: return "system";
    }
    // Reached by a value outside the listed enumerators, such as one cast from an integer.
    return "user";
}

std::string_view word(JudgeKind kind)
{
    return kind == JudgeKind::numeric ? "numeric" : "boolean";
}

std::string_view word(Decision decision)
{
    switch (decision) {
    case Decision::done: return "done";
    case Decision::continue_: return "continue";
    case Decision::no_instruction: return "no_instruction";
    case Decision::unparseable: return "unparseable";
    case Decision::error: return "error";
    }
    return "error";
}

std::string_view word(TelemetryRole role)
{
    return role == TelemetryRole::judge ? "judge" : "agent";
}

}  // namespace quorvel::report
