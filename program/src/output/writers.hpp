#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "engine/run.hpp"
#include "fs/open_dir.hpp"
#include "report/report.hpp"

// Where `quorvel run` puts its results: standard output, standard error or
// the `--output` file.
//
// Nothing quorvel writes outside its private state folder carries a secret
// the run handed over: every console line, journal record (so what `quorvel
// watch` shows), report, `--output` file and `--stream` line is masked as it
// is written (`platform::text::mask_secrets`, and for JSON text
// `platform::json::mask_secrets_in_json`), whatever its text came from: a
// harness's words, an answer, a tool's input or output, a judge's reason.
// Masking where the text leaves rather than where it comes from is what
// keeps a new source of text from leaking. The state folder's history keeps
// what the harness wrote.
namespace quorvel::output {

// The report's pretty text, masked, ending in one line break.
std::string write_report(const report::Report& report);

// The failure report of a failed run: schema 14, the error's printed text
// and, for a provider error that names one, its kind; the failure's
// telemetry, processes and judge decisions copied.
report::FailureReport failure_report(const engine::RunFailure& failure);

// The failure report's pretty text, masked, ending in one line break.
std::string write_failure_report(const engine::RunFailure& failure);

// The `--output` file once checked: its name, and the working folder that
// a relative name is looked up in, held from the check on, so that the
// report is written where the check looked.
struct CheckedOutput {
    std::filesystem::path path;
    platform::fs::OpenDir from;
};

// Checks, before a run starts, that the `--output` file can be written:
// it is not the configuration file `config_file` (wherever links or a
// descriptor lead), a descriptor it names was open when quorvel started
// and is open for writing, its folder is there (not removed) and writable
// (and, when sticky, lets this user replace the file there), it is no
// directory and does not end as one (`out/`), a device or FIFO is
// writable. Fails with an `Io` error naming the file and what stands in the
// way, so that a run is not paid for only to lose its report or its
// configuration; a file the user may write in a folder that takes no new
// file is refused with why the folder matters and what mends it.
std::expected<CheckedOutput, cli::CliError> check_output(const std::filesystem::path& output,
                                                         const std::optional<std::filesystem::path>& config_file);

// Writes the whole `text` to the `--output` file, looked up where its check
// looked, or to standard output when there is none. A name of a descriptor
// of this process (/dev/stdout, /dev/fd/N…) is written through the
// descriptor, as without `--output`; a regular file is replaced (through a
// symbolic link, the file it leads to); a device or FIFO is written in
// place. Fails with an `Io` error naming the file and the step that failed.
std::expected<void, cli::CliError> write_final(const std::optional<CheckedOutput>& output, std::string_view text);

// `write_final` for a report that must outlive a failed write: when the
// `--output` file cannot be written, the report goes to standard output
// instead, or to standard error when the file is standard output itself,
// and the error says where it went. Fails with the first write's error.
std::expected<void, cli::CliError> write_final_keeping(const std::optional<CheckedOutput>& output,
                                                       std::string_view report);

// An `Io` error with `note` added after its text (where the output went
// instead); any other error unchanged.
cli::CliError noted(cli::CliError error, std::string_view note);

// Appends `line`, masked, and a line break to `buffer` (whatever the write's fate),
// then writes them to standard error when there is an `--output` file, else
// to standard output, and flushes. Fails with an `Io` error.
std::expected<void, cli::CliError> emit_line(const std::optional<std::filesystem::path>& output,
                                             std::string_view line, std::string& buffer);

}  // namespace quorvel::output
