#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"
#include "io/hooks/settings_restore.hpp"
#include "io/run/binary_overrides.hpp"
#include "io/run/run_error.hpp"
#include "io/run/run_report.hpp"
#include "io/run/run_request.hpp"

namespace tavrin_core::io::run {

// The one-shot mock hook a run wired into its harnesses, and everything
// needed to undo it: the harness files as they were, the temporary settings
// files written, and the arguments each harness's command line must carry.
struct LaunchPlan {
    hooks::SettingsRestore restore{};
    std::vector<std::filesystem::path> temp_settings{};
    std::optional<std::string> spy_file{};  // absolute, forward slashes
    std::optional<Json> mock_rules{};       // the rules file as JSON, when it reads as JSON
    std::map<std::string, std::vector<std::string>> extra_args{};

    // A copy of the extra arguments of harness `id`; empty when it has none.
    std::vector<std::string> args_for(std::string_view id) const;
};

// No plan without `--mock-rules` and `--spy-file`. Otherwise checks the
// rules and every selected harness (MockRulesRead, MockRulesInvalid,
// MockHookUnsupported, MockActionUnsupported, MockHookWiring,
// HookPathWhitespace, HookPathUnsafe) before touching any file, then wires
// the hook into each selected harness whose program is installed: its project
// files (recorded first) or a private temporary settings file named with
// `run_tag`. A failure while wiring puts back what was already changed
// before it is returned.
std::expected<std::optional<LaunchPlan>, RunError> plan_launch(
    const RunRequest& request, std::span<const domain::harness::HarnessDescriptor* const> selected,
    const std::filesystem::path& cwd, const BinaryOverrides& bins, std::string_view run_tag);

// The text of `path` as a hook command carries it: lossy UTF-8, backslashes
// as forward slashes. Fails with HookPathWhitespace or HookPathUnsafe.
std::expected<std::string, RunError> hook_path_text(const std::filesystem::path& path);

// Puts every changed harness file back, removes the temporary settings
// files, and returns what the report shows of the plan. What cannot be
// undone is one warning line each on standard error; never fails.
MockSettings restore_harness_settings(LaunchPlan&& plan);

}  // namespace tavrin_core::io::run
