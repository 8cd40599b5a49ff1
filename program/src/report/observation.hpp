#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/events/action_event.hpp"
#include "report/enumerations.hpp"
#include "report/tool_event.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// One step of a run as it happens. An observation holds its own times and
// harness names; every other member refers to data the engine holds, so an
// observation lives only as long as the observer call that receives it.
// `turn` counts the worker's turns from 1.

struct ObservationTurnOpened {
    std::uint64_t turn = 0;
    Role role = Role::assistant;
    std::string_view instruction{};
    std::string started_at{};  // RFC 3339 UTC, milliseconds, trailing Z
};

// A tool call of the worker agent.
struct ObservationTool {
    std::uint64_t turn = 0;
    const ToolEvent& event;
};

// The raw action a harness reported, with its timings.
struct ObservationAction {
    std::uint64_t turn = 0;
    const tavrin_core::domain::events::ActionEvent& event;
};

struct ObservationMessage {
    std::uint64_t turn = 0;
    Role role = Role::assistant;
    std::string_view text{};
};

struct ObservationTurnClosed {
    std::uint64_t turn = 0;
    Role role = Role::assistant;
    const Usage* usage = nullptr;  // none when the turn's usage is unknown
    std::string started_at{};
    std::string finished_at{};
    std::optional<std::string> harness{};
    std::optional<std::string> model{};
};

// A worker's turn that failed: the harness that ran it, when one did, and
// the failure as the run's error line shows it.
struct ObservationTurnFailed {
    std::uint64_t turn = 0;
    std::string started_at{};
    std::string finished_at{};
    std::string error{};
    std::optional<std::string> harness{};
    std::optional<std::string> model{};
};

// One judge's decision, as recorded in the report's judge decisions.
struct ObservationJudgeDecided {
    std::uint64_t turn = 0;
    std::string_view judge{};
    std::string_view kind{};  // the judge's provider kind name
    Decision decision = Decision::continue_;
    std::string_view reason{};
    std::optional<std::string_view> run_id{};
};

// A tool call a judge made.
struct ObservationJudgeTool {
    std::uint64_t turn = 0;
    std::string_view judge{};
    const ToolEvent& event;
};

using Observation = std::variant<ObservationTurnOpened, ObservationTool, ObservationAction, ObservationMessage,
                                 ObservationTurnClosed, ObservationTurnFailed, ObservationJudgeDecided,
                                 ObservationJudgeTool>;

// The observation as one compact JSON object, `type` first, without a line
// break.
std::string to_json(const Observation& observation);

}  // namespace quorvel::report
