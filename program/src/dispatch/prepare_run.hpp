#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"
#include "config/judge_posture.hpp"
#include "config/run_plan.hpp"

namespace quorvel::dispatch {

// The configuration file `quorvel run` reads: the given one, else
// `./quorvel.yaml` when it exists, else none.
std::optional<std::filesystem::path> chosen_config_file(const cli::RunArgs& args);

// Builds the plan of `quorvel run`: reads the configuration file (the given
// one, else `./quorvel.yaml` when it exists, else none), joins a relative
// file `skill` onto the file's directory, reads a `--task -` from standard
// input, lays the `QUORVEL_*` variables and then the flags over it, and
// resolves the plan. With a `tavrin` provider anywhere it then checks the
// folder where such a run stages files (`tavrin::check_staging_folder`),
// and with one on the judge side it prepares the judge-side defaults
// (`tavrin::prepare_judge_defaults`, warning on standard error), so that a
// run that could not have them never starts. Fails with a `Config` error
// (an `Io` error when standard input cannot be read or with the staging
// folder's, a `Run` error with the defaults' provider error).
std::expected<config::RunPlan, cli::CliError> prepare_run(const cli::RunArgs& args,
                                                           const config::PostureAccess& access);

}  // namespace quorvel::dispatch
