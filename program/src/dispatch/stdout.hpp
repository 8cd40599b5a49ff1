#pragma once

#include <cstdio>
#include <expected>
#include <string_view>

#include "cli/cli_error.hpp"

namespace quorvel::dispatch {

// Writes `text` to `stream` and flushes it, so a closed or full output is
// reported here rather than lost at exit. Fails with an `Io` error.
std::expected<void, cli::CliError> write_stream(std::FILE* stream, std::string_view text);

// `write_stream` on standard output.
std::expected<void, cli::CliError> write_stdout(std::string_view text);

}  // namespace quorvel::dispatch
