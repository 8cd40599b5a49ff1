#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "domain/config/output_format.hpp"
#include "domain/history/run_id.hpp"
#include "io/run/run_result.hpp"

namespace tavrin_core::domain::harness {
struct HarnessDescriptor;
}

namespace tavrin_core::io::run {

// A candidate that becomes a job: what its result is built from besides the
// job's outcome, and the job's index into the run's jobs and plans.
struct JobEntry {
    std::string program{};
    std::optional<std::string> prompt{};  // the prompt label, in a batch only
    std::optional<std::string> model{};   // without a reasoning suffix
    const domain::harness::HarnessDescriptor* descriptor = nullptr;
    std::size_t job = 0;
    domain::config::OutputFormat output_format = domain::config::OutputFormat::text;
};

// One candidate of a run, in candidate order: settled before anything runs
// (planned, not installed, no credentials), or a job.
using CandidateEntry = std::variant<RunResult, JobEntry>;

// A tried candidate's history id, minted before it ran; none without
// history.
using HistoryPointer = std::optional<domain::history::RunId>;

}  // namespace tavrin_core::io::run
