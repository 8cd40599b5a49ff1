/*
 * Builds each kind of subcommand error by moving its cause into the matching alternative of the
 * variant, and words whichever one is held.
 */
#include "cli/cli_error.hpp"

#include <utility>

namespace quorvel::cli {

CliError CliError::config(std::string message)
{
    return CliError{Config{std::move(message)}};
}

CliError CliError::io(platform::OsError error)
{
    return CliError{Io{std::move(error)}};
}

CliError CliError::run(provider::ProviderError error)
{
    return CliError{Run{std::move(error)}};
}

std::string CliError::to_string() const
{
    // std::visit needs an overload for every alternative, so a kind added to the variant does not
    // compile until it is worded here.
    struct Display {
        std::string operator()(const Config& e) const { return "config error: " + e.message; }
        std::string operator()(const Io& e) const { return e.error.message; }
        std::string operator()(const Run& e) const { return "run failed: " + e.error.to_string(); }
    };
    return std::visit(Display{}, value);
}

}  // namespace quorvel::cli
