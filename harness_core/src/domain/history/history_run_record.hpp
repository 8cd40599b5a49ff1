#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/config/permission_mode.hpp"
#include "domain/events/status.hpp"
#include "domain/history/history_labels.hpp"
#include "domain/history/run_id.hpp"
#include "domain/history/run_work.hpp"
#include "domain/signals/failure_kind.hpp"
#include "domain/usage/millis.hpp"
#include "domain/usage/usage.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// One finished job in a session log, its members in written order.
struct HistoryRunRecord {
    std::string schema_version{};
    RunId history_id{};
    std::string session{};  // the session log's file stem
    std::string name{};     // the session slug
    HistoryLabels labels{};
    std::string project{};    // the absolute working directory
    std::string timestamp{};  // whole-second RFC 3339 UTC
    std::string harness{};
    std::optional<std::string> variant{};
    std::optional<std::string> harness_id{};
    std::optional<std::string> model{};
    std::optional<std::string> observed_model{};
    std::string prompt{};
    config::PermissionMode permission_mode = config::PermissionMode::default_;
    events::Status status = events::Status::ok;
    std::optional<std::int32_t> exit_code{};
    std::optional<usage::Millis> duration_ms{};
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
    std::optional<usage::Millis> model_ms{};
    std::optional<usage::Millis> tool_ms{};
    std::optional<usage::Millis> time_to_first_token_ms{};
    std::optional<usage::Millis> observed_tool_ms{};
    std::optional<std::string> text{};
    std::optional<std::string> text_source{};
    usage::Usage usage{};
    std::optional<std::string> session_id{};
    std::optional<signals::FailureKind> failure_kind{};
    std::optional<RunWork> work{};
    std::optional<std::string> error{};

    bool operator==(const HistoryRunRecord&) const = default;

    // Appends the members (from `schema_version` on, without braces) as
    // compact JSON: `labels`, `variant`, `harness_id`, `observed_model`,
    // `started_at`, the four timing counts, `work` and `error` left out when
    // absent, the other optional members written as null.
    void serialize_members(std::string& out) const;

    // Reads the record from an object's members: unknown members skipped,
    // the required ones (`schema_version`, `history_id`, `session`, `name`,
    // `project`, `timestamp`, `harness`, `prompt`, `permission_mode`,
    // `status`, `usage`) refused when missing; null means absent for the
    // optional ones but `labels`. Fails with the first member's refusal.
    static std::expected<HistoryRunRecord, platform::json::Error> read(platform::json::Source& in);

    // True when the record is a valid line of the 1.x schema: its version,
    // identity agreement, the minors its features need, and one consistent
    // timing shape.
    bool is_valid_v1() const;
};

// True when the record's members other than its version and identity obey
// the 1.x rules at the minor its `schema_version` gives (the writer's
// pre-check shares these with the reader's full check).
bool run_features_fit_version(const HistoryRunRecord& record);

// Reads a RunWork from "done" or "none", or from a single-member object
// naming it and holding null.
std::expected<RunWork, platform::json::Error> read_run_work(platform::json::Source& in);

}  // namespace tavrin_core::domain::history
