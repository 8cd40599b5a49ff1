/*
 * Supplies the terminal escape sequences for help and error texts and decides for each output
 * stream whether to use them. detect_output_colors applies color_enabled to standard output and
 * standard error separately, and each answer then selects the coloured or the empty set of styles.
 */
#include "cli/styles.hpp"

#include <utility>

#include "os/env.hpp"
#include "os/terminal.hpp"

namespace quorvel::cli {

Styles Styles::plain()
{
    return Styles{};
}

Styles Styles::colored()
{
    return Styles{.header = "\x1b[1m\x1b[4m",
                  .literal = "\x1b[1m",
                  .error = "\x1b[1m\x1b[31m",
                  .invalid = "\x1b[33m",
                  .valid = "\x1b[32m",
                  .reset = "\x1b[0m"};
}

std::string Styles::paint(std::string_view style, std::string_view text) const
{
    // An empty style means no colour, so no reset sequence is added either.
    if (style.empty()) {
        return std::string(text);
    }
    std::string painted;
    painted.reserve(style.size() + text.size() + reset.size());
    painted.append(style).append(text).append(reset);
    return painted;
}

bool color_enabled(bool is_terminal, const EnvLookup& env)
{
    // A variable that is set but empty counts as unset.
    const auto set = [&](std::string_view name) {
        const auto value = env(name);
        return value.has_value() && !value->empty();
    };
    if (set("NO_COLOR")) {
        return false;
    }
    // Comes before the terminal test so that it can colour piped output. The value "0" does not
    // switch colour off; it just leaves the decision to the tests below.
    if (const auto force = env("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") {
        return true;
    }
    if (!is_terminal) {
        return false;
    }
    if (const auto clicolor = env("CLICOLOR"); clicolor && !clicolor->empty()) {
        // A user who says the terminal takes colour is believed over TERM.
        return *clicolor != "0";
    }
    const auto term = env("TERM");
    if (!term || term->empty()) {
        // CI runners show escape sequences but often leave TERM unset.
        return set("CI");
    }
    return *term != "dumb";
}

OutputColors detect_output_colors()
{
    const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
        // A failed read becomes nullopt, so color_enabled treats it like an unset variable.
        auto value = platform::env::var(name);
        if (!value) {
            return std::nullopt;
        }
        return std::move(*value);
    };
    return OutputColors{
        .stdout_color = color_enabled(platform::terminal::is_terminal(platform::terminal::Stream::out), env),
        .stderr_color = color_enabled(platform::terminal::is_terminal(platform::terminal::Stream::err), env),
    };
}

}  // namespace quorvel::cli
