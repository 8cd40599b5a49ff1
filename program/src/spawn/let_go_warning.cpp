/*
 * Builds the one-line warnings about processes that could not be ended, and writes them to
 * standard error. Process names and requesters pass through one_line before they are formatted,
 * and building the text is kept apart from printing it.
 */
#include "spawn/let_go_warning.hpp"

#include <fmt/format.h>

#include "domain/render/sanitize.hpp"
#include "tavrin/warning.hpp"

namespace quorvel::spawn {

// Matches `op` exactly; any other value is quoted as it stands, so "lint" gives "the `lint`
// request". Cleaning is left to one_line, when a warning is built.
std::string requester(std::string_view op)
{
    if (op == "respond") {
        return "the worker's request";
    }
    if (op == "user") {
        return "the simulated user's request";
    }
    if (op == "supervisor") {
        return "the supervisor's request";
    }
    if (op == "judge") {
        return "a judge's request";
    }
    if (op == "assess") {
        return "the assessment's request";
    }
    return fmt::format("the `{}` request", op);
}

namespace {

// `text` safe inside the warning's one line: a name may hold a line feed, or
// a bidirectional control that would reorder the words after it.
std::string one_line(std::string_view text)
{
    return tavrin_core::domain::render::sanitize_quoted(text, tavrin_core::domain::render::LineFeeds::to_spaces);
}

}  // namespace

std::string let_go_warning(const platform::process::LetGo& let_go)
{
    // An empty name gets no backquotes: the text then reads "could not end a process (pid 4711)".
    const std::string process =
        let_go.program.empty() ? std::string("a process") : fmt::format("`{}`", one_line(let_go.program));
    // Tests presence, so uid 0 is still shown.
    const std::string who = let_go.uid ? fmt::format("pid {}, uid {}", let_go.pid, *let_go.uid)
                                       : fmt::format("pid {}", let_go.pid);
    // Without an OS error, the reason is that the process outlasted the grace period, quoted from
    // the constant itself.
    const std::string why =
        let_go.error ? let_go.error->message
                     : fmt::format("it was still there {} s after its SIGKILL", platform::process::let_go_grace.count());
    return fmt::format("quorvel: warning \u2014 could not end {} ({}), left by {}: {}; it keeps running", process, who,
                       one_line(let_go.requester), why);
}

std::string let_go_untold_warning(const platform::process::LetGoUntold& untold)
{
    // Noun and verb test the same count, so they agree: 1 gives "process" and "it keeps", 36 gives
    // "processes" and "they keep".
    return fmt::format("quorvel: warning \u2014 could not end {} more {}, left by {}; {} running", untold.count,
                       untold.count == 1 ? "process" : "processes", one_line(untold.requester),
                       untold.count == 1 ? "it keeps" : "they keep");
}

void warn_let_go(const platform::process::LetGo& let_go)
{
    tavrin::warn_to_stderr(let_go_warning(let_go));
}

void warn_let_go_untold(const platform::process::LetGoUntold& untold)
{
    tavrin::warn_to_stderr(let_go_untold_warning(untold));
}

}  // namespace quorvel::spawn
