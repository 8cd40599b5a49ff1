#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/enumerations.hpp"
#include "report/note.hpp"
#include "report/turn_outcome.hpp"

namespace quorvel::provider {

// What the supervisor is asked to decide after one worker turn.
struct SupervisorRequest {
    report::TurnOutcome outcome = report::TurnTaken{};
    std::string task;        // the first user message
    std::string persona;
    std::string worktree;
    std::string skill_session;  // the worker's history session name
    std::vector<report::notes::DeliveredNote> notes;
    std::optional<std::string> criteria_section;
    std::uint64_t turn = 0;

    bool operator==(const SupervisorRequest&) const = default;
};

// The lower and upper end of a numeric judgement.
struct Scale {
    double min = 0.0;
    double max = 10.0;

    bool operator==(const Scale&) const = default;
};

// One criterion to judge; `scale` is present exactly for numeric queries.
struct JudgeQuery {
    std::string criterion;
    report::JudgeKind kind = report::JudgeKind::boolean;
    std::optional<Scale> scale;

    bool operator==(const JudgeQuery&) const = default;
};

// What a judge may inspect, read-only, besides the transcript.
struct EvidenceContext {
    std::vector<std::string> history_files;  // the worker's harness history
    std::vector<std::string> artifacts;
    std::optional<std::string> worktree;

    bool operator==(const EvidenceContext&) const = default;
};

// The name under which later harness runs are recorded; a panel of several
// judges gives each judge its own `member`.
struct HistorySession {
    std::string session;
    std::optional<std::string> member;

    bool operator==(const HistorySession&) const = default;
};

}  // namespace quorvel::provider
