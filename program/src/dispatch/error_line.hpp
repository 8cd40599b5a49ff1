#pragma once

#include <string>

#include "cli/cli_error.hpp"

namespace quorvel::dispatch {

// The line `main` ends a failed subcommand with: "quorvel: ", the error's
// text and a line break. The text often quotes a provider's standard error
// or output, so it is sanitized like all outside text bound for a terminal,
// down to the controls that reorder text or break a line (sanitize_quoted),
// line feeds aside, and masked as everything quorvel writes.
std::string error_line(const cli::CliError& error);

}  // namespace quorvel::dispatch
