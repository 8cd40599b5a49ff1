#pragma once

#include <expected>
#include <string_view>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"

namespace quorvel::dispatch {

// `quorvel init`: has `tavrin init` scaffold `tavrin.toml` and
// `tavrin.judge.toml`, then writes the starter configuration to `args.path`
// (where a link there leads, the link kept) and prints "wrote {path}".
// Refuses, before anything runs, a path whose folder cannot take the file
// and anything but a regular file or nothing at any of the three names (a
// folder, a device, a FIFO, a socket, /dev/stdout), alike with and without
// `force`; then, without `force`, anything at the path.
// Returns 0 or a `Config`/`Io` error; an `Io` error names the path.
std::expected<int, cli::CliError> init(const cli::InitArgs& args);

// Runs `{tavrin_bin} init {file_name} [--force]` once, echoing its standard
// output. Fails with a `Config` error when it cannot start or exits non-zero.
std::expected<void, cli::CliError> run_init_tool(std::string_view tavrin_bin, std::string_view file_name,
                                                 bool force);

}  // namespace quorvel::dispatch
