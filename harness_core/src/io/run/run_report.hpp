#pragma once

#include <cstdint>
#include <optional>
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
};

}  // namespace tavrin_core::io::run
