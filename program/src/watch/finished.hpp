#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/run.hpp"
#include "json/writer.hpp"
#include "report/report.hpp"

namespace quorvel::watch {

// Whether the completion criterion was judged satisfied.
struct FinishedCheck {
    std::string criterion{};
    bool satisfied = false;

    bool operator==(const FinishedCheck&) const = default;
};

// A boolean eval's result.
struct BooleanEvalResult {
    std::string criterion{};
    bool passed = false;
    std::string reason{};

    bool operator==(const BooleanEvalResult&) const = default;
};

// A numeric eval's result.
struct NumericEvalResult {
    std::string criterion{};
    double score = 0.0;
    std::string reason{};

    bool operator==(const NumericEvalResult&) const = default;
};

// One eval's result, written tagged by `kind`.
struct FinishedEval {
    using Boolean = BooleanEvalResult;
    using Numeric = NumericEvalResult;

    std::variant<Boolean, Numeric> result{};

    bool operator==(const FinishedEval&) const = default;
};

// The body of the journal's result record: how the run ended, with its
// whole report, so that a watcher can print the run's own summary and exit
// with its code.
struct Finished {
    std::int32_t exit_code = 0;
    std::uint64_t elapsed_ms = 0;
    bool completed = false;
    bool hit_max_turns = false;
    std::uint32_t max_turns = 0;
    std::optional<FinishedCheck> done_when{};
    std::vector<FinishedEval> evals{};
    report::Report report{};

    bool operator==(const Finished&) const = default;
};

// The exit code of a run that did not fail: 1 when it did not complete or a
// boolean eval did not pass, else 0. Numeric scores never change it.
std::int32_t exit_code_of(const engine::RunOutcome& outcome);

// The result record of `outcome`, its report copied whole. Never fails.
Finished build_finished(const engine::RunOutcome& outcome, std::int32_t exit_code, std::uint64_t elapsed_ms);

// A numeric eval gives `Numeric` with its score, every other eval `Boolean`
// with its passed flag. Never fails.
FinishedEval finished_eval(const engine::EvalOutcome& eval);

// Write the members in order into an open object: `Finished` leaves out
// `done_when` when absent and `evals` when empty; an eval writes `kind`
// first; a score that is not finite is written as null.
void write_members(platform::json::ObjectWriter& object, const Finished& finished);
void write_members(platform::json::ObjectWriter& object, const FinishedCheck& check);
void write_members(platform::json::ObjectWriter& object, const FinishedEval& eval);

}  // namespace quorvel::watch
