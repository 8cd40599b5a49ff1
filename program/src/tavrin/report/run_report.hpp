#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "tavrin/report/control_report.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/fallback_report.hpp"
#include "tavrin/report/run_result.hpp"
#include "tavrin/report/session_report.hpp"

namespace quorvel::tavrin::report {

// The harness runner's account of one run, members in the order of the
// array form. Values are not cross-checked: a `bypass_permissions` that
// disagrees with `permission_mode` is kept as given.
struct RunReport {
    std::string schema_version{};
    std::string tavrin_version{};
    std::string prompt{};
    std::optional<std::string> model{};
    std::optional<std::vector<std::string>> models{};
    std::optional<std::string> resume{};
    bool fork = false;
    std::optional<SessionReport> session{};
    PermissionMode permission_mode = PermissionMode::default_;
    bool bypass_permissions = false;
    bool dry_run = false;
    std::optional<platform::json::Value> schema{};  // never JSON null
    std::optional<std::uint32_t> schema_max_retries{};
    std::optional<BatchReport> batch{};
    std::optional<FallbackReport> fallback{};
    std::optional<platform::json::Value> mock_rules{};
    std::optional<std::string> spy_file{};
    std::optional<std::string> history_file{};
    std::vector<std::string> config_files{};
    std::optional<ControlReport> control{};
    std::vector<RunResult> results{};

    bool operator==(const RunReport&) const = default;
};

// Reads a run report from an object (nine members required) or from the
// array of all 21 members, null standing for none. Fails with the first
// refusal met, nested ones word for word without a path: a member's own,
// "missing field `x`", "invalid length N, expected struct RunReport with 21
// elements", "invalid length N, expected fewer elements in array", "invalid
// type: …, expected struct RunReport".
std::expected<RunReport, platform::json::Error> read_run_report(platform::json::Source& in);
std::expected<RunReport, platform::json::Error> run_report_from_value(platform::json::Value value);

}  // namespace quorvel::tavrin::report
