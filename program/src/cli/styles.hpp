#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::cli {

// The escape sequences used to colour help and error texts; all empty when
// colour is off, so the same rendering code serves both.
struct Styles {
    std::string_view header;   // section titles such as "Usage:"
    std::string_view literal;  // names the user types: commands, flags
    std::string_view error;    // the "error:" label
    std::string_view invalid;  // the user's offending text
    std::string_view valid;    // a suggested replacement and the "tip:" label
    std::string_view reset;

    static Styles plain();
    static Styles colored();
    static Styles for_output(bool color) { return color ? colored() : plain(); }

    // `text` wrapped in `style` and the reset sequence (unchanged when plain).
    std::string paint(std::string_view style, std::string_view text) const;
};

// Reads one environment variable; nullopt when unset or unusable.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Whether text written to a stream may carry colour: never with NO_COLOR set,
// always with CLICOLOR_FORCE set (not "0"), otherwise only on a terminal:
// as CLICOLOR says when it is set ("0" is off), else when TERM is set and not
// "dumb" (an unset TERM only under CI).
bool color_enabled(bool is_terminal, const EnvLookup& env);

// The same decision for the process's standard output and standard error.
struct OutputColors {
    bool stdout_color = false;
    bool stderr_color = false;
};
OutputColors detect_output_colors();

}  // namespace quorvel::cli
