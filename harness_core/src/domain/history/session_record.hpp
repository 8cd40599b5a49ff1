#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/usage/usage.hpp"
#include "json/error.hpp"

namespace tavrin_core::domain::history {

// The only version of a named-session record that is written and kept.
inline constexpr std::string_view session_record_version = "0.2";

// One named session: the harness that owns a native session token, stored
// under a name per project. Members in written order, all strings but the
// last.
struct SessionRecord {
    std::string schema_version{};
    std::string name{};     // the session slug
    std::string project{};  // the project path's display text
    std::string harness{};  // `<id>` or `<id>:<variant>`
    std::string token{};    // the harness's own session id, unchanged
    std::string created{};  // whole-second RFC 3339 UTC
    std::string updated{};
    // The usage the harness last reported for the session, as it reported
    // it: some harnesses print the session's running total, from which the
    // next turn's own figures are taken. Left out when none was reported;
    // readers that do not know it skip it.
    std::optional<usage::Usage> reported_usage{};

    bool operator==(const SessionRecord&) const = default;

    // Reads one JSON object (members by name, others skipped) or an array of
    // the seven strings in order (the reported usage may follow), with only
    // white space after it. The seven strings are required; `harness` must be
    // a harness identity.
    // Fails with "missing field `…`", "duplicate field `…`", the harness
    // message, or the reader's type, length and trailing-text errors.
    static std::expected<SessionRecord, platform::json::Error> from_str(std::string_view text);

    // The record as two-space pretty JSON, one member a line (the reported
    // usage, when there is one, last with one member a line of its own),
    // ending in a line feed.
    std::string serialize() const;

    // `record` when its version is exactly "0.2", else nothing.
    static std::optional<SessionRecord> keep_if_current(std::optional<SessionRecord> record);
};

}  // namespace tavrin_core::domain::history
