#pragma once

#include <expected>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"
#include "config/run_plan.hpp"
#include "watch/journal_publisher.hpp"

namespace quorvel::dispatch {

using cli::CliError;

// Runs the one parsed subcommand; returns its exit code or its error.
std::expected<int, CliError> run_cli(const cli::Commands& command);

// `quorvel run`: drives one task; returns 0, 1 or the error of the run.
std::expected<int, CliError> run(const cli::RunArgs& args);

// `--format json --stream`: the run's tool calls and its judges' tool calls
// as stream lines on standard output, then the result line; a failed run's
// compact failure report on standard error. Returns 0 or 1, or the error.
std::expected<int, CliError> run_streaming(config::RunPlan plan, watch::JournalPublisher& publisher);

// `quorvel watch`: follows a published run; returns that run's exit code.
std::expected<int, CliError> watch(const cli::WatchArgs& args);

// `quorvel schema`: prints the starter configuration; fails only when
// standard output cannot be written.
std::expected<int, CliError> schema();

}  // namespace quorvel::dispatch
