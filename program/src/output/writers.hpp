#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "engine/run.hpp"
#include "report/report.hpp"

// Where `quorvel run` puts its results: standard output, standard error or
// the `--output` file.
namespace quorvel::output {

// The report's pretty text, ending in one line break.
std::string write_report(const report::Report& report);

// The failure report of a failed run: schema 14, the error's printed text
// and, for a provider error that names one, its kind; the failure's
// telemetry, processes and judge decisions copied.
report::FailureReport failure_report(const engine::RunFailure& failure);

// The failure report's pretty text, ending in one line break.
std::string write_failure_report(const engine::RunFailure& failure);

// Writes the whole `text` to the `--output` file, replacing it, or to
// standard output when there is none. Fails with an `Io` error.
std::expected<void, cli::CliError> write_final(const std::optional<std::filesystem::path>& output,
                                               std::string_view text);

// Appends `line` and a line break to `buffer` (whatever the write's fate),
// then writes them to standard error when there is an `--output` file, else
// to standard output, and flushes. Fails with an `Io` error.
std::expected<void, cli::CliError> emit_line(const std::optional<std::filesystem::path>& output,
                                             std::string_view line, std::string& buffer);

}  // namespace quorvel::output
