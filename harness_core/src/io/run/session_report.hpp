#pragma once

#include <optional>
#include <string>

namespace tavrin_core::io::run {

// Whether the run began its named session's conversation or continued it.
enum class SessionPhase { create, continue_ };

// The named session a run was given.
struct SessionReport {
    std::string name{};
    SessionPhase phase = SessionPhase::create;
    std::optional<std::string> token{};  // the harness's own session id
    // The store's record file. A run always names it; a report read back
    // may leave it out.
    std::optional<std::string> store_file{};

    bool operator==(const SessionReport&) const = default;
};

}  // namespace tavrin_core::io::run
