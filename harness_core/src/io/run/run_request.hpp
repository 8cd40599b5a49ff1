#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/config/run_mode.hpp"
#include "domain/config/knob.hpp"
#include "io/run/batch_report.hpp"

namespace tavrin_core::io::run {

// Everything one harness-runner run is asked to do. The caller builds it and
// keeps it; the run only reads it. A setting left unset comes from the
// merged configuration, then from a built-in default. Switches that can be
// forced either way (`history`, `stream`) are optional booleans.
struct RunRequest {
    // --- prompts
    std::vector<std::string> prompts{};
    std::vector<std::filesystem::path> prompt_files{};  // "-" is standard input
    std::optional<std::string> system{};
    std::optional<std::filesystem::path> system_file{};  // "-" is standard input

    // --- harnesses and models
    std::vector<std::string> models{};  // two or more make a multi-model run
    bool all = false;
    std::vector<std::string> harnesses{};  // registry ids, optionally ":variant"
    std::vector<std::string> exclude{};    // left out of `all`
    std::vector<std::string> mock_harness{};  // ids run as the running program itself
    std::vector<std::string> bin{};           // "ID=PATH" executable overrides
    std::vector<std::string> args{};          // appended to every command line
    std::vector<std::string> env{};           // "KEY=VALUE" for every child
    std::optional<std::string> reasoning{};

    // --- configuration
    std::vector<std::filesystem::path> config_files{};  // replace discovery when given
    bool no_config = false;

    // --- sessions
    std::optional<std::string> resume{};
    bool fork = false;
    std::optional<std::string> session{};
    std::optional<std::filesystem::path> session_dir{};

    // --- structured output, mocks and side files
    std::optional<std::filesystem::path> schema_file{};
    std::optional<std::filesystem::path> mock_rules{};
    std::optional<std::filesystem::path> spy_file{};
    std::optional<std::filesystem::path> output{};  // directory of captured output files
    std::optional<std::filesystem::path> cwd{};

    // --- history
    std::optional<bool> history{};
    std::optional<std::filesystem::path> history_dir{};
    std::optional<std::string> history_name{};
    std::vector<std::string> history_labels{};  // "KEY=VALUE"
    std::optional<std::filesystem::path> history_pointer_file{};

    // --- limits
    std::optional<std::uint64_t> timeout{};  // whole seconds
    // How the caller's user sets the run: warnings and time-out messages
    // name the flags of the `tavrin` command, or for `setting` the
    // configuration, which is all a program without those flags offers.
    domain::config::Knob knob = domain::config::Knob::flag;
    std::optional<std::size_t> max_parallel{};
    std::optional<std::uint32_t> schema_max_retries{};
    std::optional<std::uint32_t> server_overloaded_max_retries{};

    // --- how the run goes
    bool control = false;
    bool events = false;          // the caller wants action events
    bool permit_prompts = false;  // silences the approval-wait warning
    bool dry_run = false;
    bool require_available = false;
    std::optional<bool> stream{};
    std::optional<BatchStrategy> batch_strategy{};  // unset means speed
    std::optional<domain::config::RunMode> run_mode{};
    std::optional<domain::config::OutputFormat> output_format{};
    std::optional<domain::config::PermissionMode> mode{};
};

}  // namespace tavrin_core::io::run
