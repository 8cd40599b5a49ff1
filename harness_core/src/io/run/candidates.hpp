#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/file_config.hpp"
#include "domain/config/output_format.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/harness_identity.hpp"
#include "io/run/harness_selection.hpp"
#include "io/run/run_result.hpp"
#include "io/run/variant_env.hpp"

namespace tavrin_core::io::run {

// One unit of work before launch planning: a harness name (a registry id,
// optionally ":variant"), its model and the prompt it answers.
struct Candidate {
    std::string identity;
    std::optional<std::string> model{};
    const HarnessDescriptor* descriptor = nullptr;
    std::string prompt{};
};

// One candidate per selected harness, each with the model the configuration
// sets for its name and the first prompt.
std::vector<Candidate> harness_candidates(const Selection& selection, const domain::config::FileConfig& config,
                                          std::span<const std::string> prompts);

// For each selected harness, one candidate per model in list order, all with
// the first prompt.
std::vector<Candidate> model_candidates(const Selection& selection, std::span<const std::string> models,
                                        std::span<const std::string> prompts);

// One candidate per prompt, each the first selected harness under its
// requested name, with `model`.
std::vector<Candidate> batch_candidates(std::span<const std::string> prompts, const Selection& selection,
                                        const std::optional<std::string>& model);

// The model of a batch: the run's model when it names one, else the one the
// configuration sets for the first selected harness.
std::optional<std::string> batch_model(std::span<const std::string> models, const domain::config::FileConfig& config,
                                       const Selection& selection);

// The parsed identity of each candidate, in order. Selection validated every
// name, so a failure stops the program.
std::vector<domain::harness::HarnessIdentity> parse_candidate_identities(std::span<const Candidate> candidates);

// What one candidate's format choice depends on.
struct FormatInputs {
    std::optional<domain::config::OutputFormat> explicit_format{};  // request, else configuration
    bool live = false;  // the run records history, streams, or wants events
    std::optional<std::string> session_identity{};  // the identity a named session is bound to
};

// The explicit format; else, for a run that records, streams or reports
// events, the format carrying the harness's events (its default when it names
// none); else, for the harness a named session is bound
// to, the first format printing its session id; else its default.
domain::config::OutputFormat candidate_output_format(const FormatInputs& inputs,
                                                     const HarnessDescriptor& descriptor,
                                                     std::string_view identity);

// The result of a candidate whose program was not found: skipped,
// unavailable, with the install hint.
RunResult not_installed_result(const Candidate& candidate, std::string program, std::vector<std::string> command,
                               std::optional<std::string> prompt_label, domain::config::OutputFormat format);

// The result of a candidate whose credentials directory is missing: as not
// installed, but available, failing as `auth` from "config:env_from".
RunResult missing_credentials_result(const Candidate& candidate, std::string program,
                                     std::vector<std::string> command, std::optional<std::string> prompt_label,
                                     domain::config::OutputFormat format, const MissingCredentials& missing);

// Names `result` after `identity`: `harness_id` the whole text, `variant`
// the text after its first ":".
void set_result_identity(RunResult& result, std::string_view identity);

// True when a result broke its schema, carries a failure kind, or did not
// end ok, planned or skipped (skipped counts as a failure for a harness not
// available when `require_available`).
bool run_not_succeeded(std::span<const RunResult> results, bool require_available);

}  // namespace tavrin_core::io::run
