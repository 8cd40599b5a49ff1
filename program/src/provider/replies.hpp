#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "report/report.hpp"
#include "report/tool_event.hpp"
#include "report/usage.hpp"

namespace quorvel::provider {

// The worker's answer to one turn.
struct AgentReply {
    std::optional<report::Usage> usage;
    std::string message;
    std::vector<report::ToolEvent> events;  // in the order the tools ran
    bool done = false;                      // the worker's side says it has finished

    bool operator==(const AgentReply&) const = default;
};

// The simulated user's next message.
struct UserReply {
    std::string message;
    std::optional<report::Usage> usage;
    bool stop = false;

    bool operator==(const UserReply&) const = default;
};

// The supervisor's answer, once the back-end gave up asking again.
struct SupervisorDone {
    std::string reason;
    bool operator==(const SupervisorDone&) const = default;
};
struct SupervisorContinue {
    std::string message;
    std::optional<std::string> reason;
    bool operator==(const SupervisorContinue&) const = default;
};
struct SupervisorNoInstruction {
    std::string reason;
    bool operator==(const SupervisorNoInstruction&) const = default;
};
struct SupervisorUnparseable {
    std::string error;
    std::string last_answer;
    bool operator==(const SupervisorUnparseable&) const = default;
};
using SupervisorDecision =
    std::variant<SupervisorDone, SupervisorContinue, SupervisorNoInstruction, SupervisorUnparseable>;

struct SupervisorReply {
    std::optional<report::Usage> usage;
    SupervisorDecision decision;

    bool operator==(const SupervisorReply&) const = default;
};

struct AssessmentReply {
    std::string text;
    std::optional<report::Usage> usage;

    bool operator==(const AssessmentReply&) const = default;
};

// A side whose turn control could not be set up, and why.
struct ControlUnavailable {
    std::string reason;
    bool operator==(const ControlUnavailable&) const = default;
};

// One side's turn-control address as the provider knows it: none, an
// address, or unavailable with a reason.
using ControlState = std::variant<std::monostate, report::ControlAddress, ControlUnavailable>;

// What the last supervisor request left on a judge-side provider, from which
// a panel builds that judge's decision.
struct JudgeRun {
    std::vector<report::ToolEvent> events;
    std::optional<std::string> run_id;
    std::map<std::string, std::string> labels;
    std::optional<report::JudgePosture> posture;

    bool operator==(const JudgeRun&) const = default;
};

// The tool events that judge-side runs produced under one judge label.
struct JudgeEventGroup {
    std::string judge;
    std::vector<report::ToolEvent> events;

    bool operator==(const JudgeEventGroup&) const = default;
};

}  // namespace quorvel::provider
