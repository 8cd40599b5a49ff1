#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/report.hpp"
#include "report/tool_event.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// A reply that could not be read: one message ending in " at line L column C".
struct ReplyError {
    std::string message{};
};

// The simulated user's turn, the reply to `op` "user".
struct UserPayload {
    std::string message{};
    bool stop = false;
    std::optional<Usage> usage{};

    // Reads the whole reply text; fails with the reading rules' message.
    static std::expected<UserPayload, ReplyError> deserialize(std::string_view text);
};

// The worker agent's turn, the reply to `op` "respond".
struct RespondPayload {
    std::string message{};
    bool done = false;
    std::optional<Usage> usage{};
    std::optional<std::vector<ToolEvent>> events{};  // `[]` is kept apart from absent

    // Reads the whole reply text; fails with the reading rules' message.
    static std::expected<RespondPayload, ReplyError> deserialize(std::string_view text);
};

// The supervisor's per-turn decision, the reply to `op` "supervisor".
struct SupervisorPayload {
    bool completion = false;
    std::optional<std::string> message{};
    std::string reason{};
    std::optional<Usage> usage{};

    // Reads the whole reply text; fails with the reading rules' message.
    static std::expected<SupervisorPayload, ReplyError> deserialize(std::string_view text);
};

// A boolean or numeric judgement, the reply to `op` "judge".
struct JudgePayload {
    JudgeValue value{};
    std::string reason{};
    std::optional<Usage> usage{};

    // Reads the whole reply text; fails with the reading rules' message.
    static std::expected<JudgePayload, ReplyError> deserialize(std::string_view text);
};

// The closing assessment, the reply to `op` "assess".
struct AssessmentPayload {
    std::string text{};
    std::optional<Usage> usage{};

    // Reads the whole reply text; fails with the reading rules' message.
    static std::expected<AssessmentPayload, ReplyError> deserialize(std::string_view text);
};

// One line of a judge's answer. `value` is handed on unchecked: the judging
// code decides what a boolean or a numeric criterion accepts.
struct VerdictLine {
    nlohmann::ordered_json value{};
    std::string reason{};

    // Reads the whole line; fails with the reading rules' message.
    static std::expected<VerdictLine, ReplyError> deserialize(std::string_view text);
};

// The watch announcement document: the session and the queue of its latest run.
struct Current {
    std::string session{};
    std::string queue{};

    // Reads the document's bytes; strings and keys must be valid UTF-8.
    static std::expected<Current, ReplyError> deserialize(std::string_view bytes);
};

}  // namespace quorvel::report
