#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/config/permission_mode.hpp"
#include "domain/events/json_value.hpp"
#include "io/run/batch_report.hpp"
#include "io/run/control_report.hpp"
#include "io/run/fallback_report.hpp"
#include "io/run/run_result.hpp"
#include "io/run/session_report.hpp"

namespace tavrin_core::io::run {

struct RunRequest;

// The mock and spy settings a launch plan put in force.
struct MockSettings {
    std::optional<std::string> spy_file{};  // absolute path
    std::optional<Json> mock_rules{};
};

// What a run hands report assembly besides its results. `prompts` is never
// empty: a run without a prompt is refused before anything is launched.
struct ReportParts {
    const RunRequest& request;
    std::span<const std::string> prompts;
    std::optional<std::string> model{};
    std::optional<std::vector<std::string>> models{};  // only for two or more models
    domain::config::PermissionMode permission_mode = domain::config::PermissionMode::default_;
    const Json* schema = nullptr;          // the run's schema as parsed, when it has one
    std::uint32_t schema_max_retries = 0;  // the effective limit
    std::optional<BatchReport> batch{};
    std::optional<FallbackReport> fallback{};
    std::vector<std::string> config_files{};
    std::optional<MockSettings> mock{};
    std::optional<std::string> history_file{};
    std::optional<SessionReport> session{};
    std::optional<ControlReport> control{};
    std::optional<std::string> version{};  // the caller's; the core's own when absent
};

// The runner's account of one run: what it resolved, its optional sections
// and one result per harness invocation, members in the order written.
struct RunReport {
    std::string schema_version{};
    std::string tavrin_version{};
    std::string prompt{};
    std::optional<std::string> model{};
    std::optional<std::vector<std::string>> models{};
    std::optional<std::string> resume{};
    bool fork = false;
    std::optional<SessionReport> session{};
    domain::config::PermissionMode permission_mode = domain::config::PermissionMode::default_;
    bool bypass_permissions = false;
    bool dry_run = false;
    std::optional<Json> schema{};  // never JSON null
    std::optional<std::uint32_t> schema_max_retries{};
    std::optional<BatchReport> batch{};
    std::optional<FallbackReport> fallback{};
    std::optional<Json> mock_rules{};
    std::optional<std::string> spy_file{};
    std::optional<std::string> history_file{};
    std::vector<std::string> config_files{};
    std::optional<ControlReport> control{};
    std::vector<RunResult> results{};

    bool operator==(const RunReport&) const = default;

    // The report of a run whose results are all in. Reports only the first
    // prompt, `fork` only with a resumed session, and a retry limit only
    // with a schema. Cannot fail.
    static RunReport assemble(std::vector<RunResult> results, ReportParts parts);
};

}  // namespace tavrin_core::io::run
