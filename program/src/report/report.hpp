#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "provider/error.hpp"
#include "report/enumerations.hpp"
#include "report/spawned_process.hpp"
#include "report/telemetry.hpp"
#include "report/tool_event.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// The version every report and failure report carries.
inline constexpr std::uint32_t schema_version = 14;

// One message of the conversation with the tool calls made while producing it.
struct Message {
    Role role = Role::user;
    std::string content{};
    std::vector<ToolEvent> events{};

    bool operator==(const Message&) const = default;
};

struct Transcript {
    std::vector<Message> messages{};

    bool operator==(const Transcript&) const = default;
};

// A verdict's value: a boolean for a boolean criterion, a score otherwise.
// A score is always finite: NaN or an infinity is an unusable answer, and a
// report carrying one could not be read back.
class JudgeValue {
public:
    JudgeValue() = default;

    static JudgeValue boolean(bool value) { return JudgeValue(value); }
    // None when `score` is NaN or infinite.
    static std::optional<JudgeValue> number(double score);

    bool is_boolean() const { return std::holds_alternative<bool>(value_); }
    // The boolean; false for a score.
    bool as_boolean() const;
    // The score; 0.0 for a boolean.
    double as_number() const;

    bool operator==(const JudgeValue&) const = default;

private:
    explicit JudgeValue(bool value) : value_(value) {}
    explicit JudgeValue(double score) : value_(score) {}

    std::variant<bool, double> value_ = false;
};

struct JudgeVerdict {
    JudgeValue value{};
    std::string reason{};
    std::optional<Usage> usage{};

    bool operator==(const JudgeVerdict&) const = default;
};

// One evaluation criterion with its verdict.
struct NamedVerdict {
    std::string criterion{};
    JudgeKind kind = JudgeKind::boolean;
    JudgeVerdict verdict{};

    bool operator==(const NamedVerdict&) const = default;
};

// One judge's decision at one turn.
struct JudgeDecision {
    std::string judge{};
    std::string kind{};  // the judge's provider kind name
    Decision decision = Decision::continue_;
    std::string reason{};
    std::map<std::string, std::string> labels{};  // written in ascending key order
    std::optional<std::string> run_id{};
    std::optional<JudgePosture> posture{};
    std::vector<ToolEvent> events{};

    bool operator==(const JudgeDecision&) const = default;
};

// The judges' decisions at one turn.
struct JudgedTurn {
    std::uint64_t turn = 0;
    std::vector<JudgeDecision> decisions{};

    bool operator==(const JudgedTurn&) const = default;
};

// Where a side's turn can be controlled from outside.
struct ControlAddress {
    std::string session{};
    std::string session_dir{};
    std::string cwd{};

    bool operator==(const ControlAddress&) const = default;
};

// The versioned result of one run.
struct Report {
    std::uint32_t schema_version = report::schema_version;
    Transcript transcript{};
    std::vector<NamedVerdict> verdicts{};
    std::optional<std::string> assessment{};
    std::optional<std::string> completion_reason{};
    std::optional<std::string> settled_reason{};
    std::vector<JudgedTurn> judge_decisions{};
    std::optional<Usage> usage{};
    std::optional<Telemetry> telemetry{};
    std::vector<SpawnedProcess> processes{};
    std::optional<ControlAddress> control{};
    std::optional<std::string> control_unavailable{};
    std::optional<ControlAddress> supervisor_control{};
    std::optional<std::string> supervisor_control_unavailable{};
    bool stopped_early = false;

    bool operator==(const Report&) const = default;
};

// What failed: the message and, for a provider failure that named one, its kind.
struct FailureDetail {
    std::string message{};
    std::optional<provider::ProviderErrorKind> kind{};

    bool operator==(const FailureDetail&) const = default;
};

// Takes the report's place when the run fails.
struct FailureReport {
    std::uint32_t schema_version = report::schema_version;
    FailureDetail error{};
    std::optional<Telemetry> telemetry{};
    std::vector<SpawnedProcess> processes{};
    std::vector<JudgedTurn> judge_decisions{};

    bool operator==(const FailureReport&) const = default;
};

}  // namespace quorvel::report
