/*
 * Turns a harness selection, the configuration and the prompts into candidates, and builds the
 * results for candidates that cannot run. The three candidate builders check for a prompt and a
 * selection first, then copy names, models and prompts, while the descriptor stays a borrowed
 * pointer that must outlive the candidate. The result builders layer on each other: the
 * missing-credentials result starts from the not-installed one and overwrites what differs.
 * Nothing here keeps state between calls.
 */
#include "io/run/candidates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/harness/invariant.hpp"
#include "io/run/failure_summary.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::harness::broken_invariant;

// Returns a reference into the caller's prompts, so those must outlive its use. An empty list
// stops the program, because `front()` on an empty span is undefined.
const std::string& first_prompt(std::span<const std::string> prompts)
{
    if (prompts.empty()) {
        broken_invariant("a run without a prompt is refused before its candidates are built");
    }
    return prompts.front();
}

// Requested names and descriptors are parallel lists paired by index. Taking the shorter length
// keeps every index valid in both: 3 names with 2 descriptors give 2 candidates.
std::size_t selected_count(const Selection& selection)
{
    const std::size_t count = std::min(selection.requested.size(), selection.descriptors.size());
    if (count == 0) {
        broken_invariant("an empty selection is refused before its candidates are built");
    }
    return count;
}

}  // namespace

// The model is looked up under the requested name, so a name with a variant is passed to the
// configuration whole.
std::vector<Candidate> harness_candidates(const Selection& selection, const domain::config::FileConfig& config,
                                          std::span<const std::string> prompts)
{
    const std::string& prompt = first_prompt(prompts);
    std::vector<Candidate> candidates;
    // The bound is evaluated even before the first pass, so an empty selection stops the program
    // here instead of giving an empty list.
    for (std::size_t i = 0; i < selected_count(selection); ++i) {
        const std::string& name = selection.requested[i];
        candidates.push_back(Candidate{name, config.model_for(name), selection.descriptors[i], prompt});
    }
    return candidates;
}

// The harness is the outer loop: 2 harnesses and 3 models give 6 candidates, the first harness's
// three before the second's. An empty model list gives no candidates at all.
std::vector<Candidate> model_candidates(const Selection& selection, std::span<const std::string> models,
                                        std::span<const std::string> prompts)
{
    const std::string& prompt = first_prompt(prompts);
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < selected_count(selection); ++i) {
        for (const std::string& model : models) {
            candidates.push_back(Candidate{selection.requested[i], model, selection.descriptors[i], prompt});
        }
    }
    return candidates;
}

std::vector<Candidate> batch_candidates(std::span<const std::string> prompts, const Selection& selection,
                                        const std::optional<std::string>& model)
{
    // Both calls are made only for their checks. They guard the `front()` calls below, which need
    // at least one name and one descriptor.
    first_prompt(prompts);
    selected_count(selection);
    std::vector<Candidate> candidates;
    for (const std::string& prompt : prompts) {
        candidates.push_back(Candidate{selection.requested.front(), model, selection.descriptors.front(), prompt});
    }
    return candidates;
}

// With several models only the first counts. The configuration lookup uses the descriptor's id,
// where harness_candidates uses the requested name.
std::optional<std::string> batch_model(std::span<const std::string> models, const domain::config::FileConfig& config,
                                       const Selection& selection)
{
    if (!models.empty()) {
        return models.front();
    }
    // An empty selection gives no model here; it is batch_candidates that stops the program for
    // it.
    if (selection.descriptors.empty()) {
        return std::nullopt;
    }
    return config.model_for(selection.descriptors.front()->id);
}

std::vector<domain::harness::HarnessIdentity> parse_candidate_identities(std::span<const Candidate> candidates)
{
    std::vector<domain::harness::HarnessIdentity> identities;
    for (const Candidate& candidate : candidates) {
        auto identity = domain::harness::HarnessIdentity::parse(candidate.identity);
        if (!identity) {
            broken_invariant("harness selection validated every composed id");
        }
        identities.push_back(std::move(*identity));
    }
    return identities;
}

// The order of the checks is the precedence: an explicit format wins even in a live run, and a
// live run wins over a bound session.
domain::config::OutputFormat candidate_output_format(const FormatInputs& inputs,
                                                     const HarnessDescriptor& descriptor,
                                                     std::string_view identity)
{
    if (inputs.explicit_format) {
        return *inputs.explicit_format;
    }
    if (inputs.live) {
        return descriptor.history_format.value_or(descriptor.default_format);
    }
    // An unset session identity never equals `identity`, so runs without a named session fall
    // through to the default.
    if (inputs.session_identity == identity && !descriptor.session_formats.empty()) {
        return descriptor.session_formats.front();
    }
    return descriptor.default_format;
}

RunResult not_installed_result(const Candidate& candidate, std::string program, std::vector<std::string> command,
                               std::optional<std::string> prompt_label, domain::config::OutputFormat format)
{
    RunResult result;
    result.harness = std::string(candidate.descriptor->id);
    // The plain descriptor id stands here until set_result_identity replaces it with the full
    // identity, variant included.
    result.harness_id = result.harness;
    // The message reads `program`, so it has to be built before the move below empties it.
    result.error = fmt::format("`{}` not found on PATH; harness skipped. Install it: {}", program,
                               candidate.descriptor->install_hint);
    result.bin = std::move(program);
    result.command = std::move(command);
    result.prompt = std::move(prompt_label);
    result.model = candidate.model;
    result.output_format = format;
    result.available = false;
    result.status = domain::events::Status::skipped;
    return RunResult::finalize(std::move(result));
}

RunResult missing_credentials_result(const Candidate& candidate, std::string program,
                                     std::vector<std::string> command, std::optional<std::string> prompt_label,
                                     domain::config::OutputFormat format, const MissingCredentials& missing)
{
    RunResult result =
        not_installed_result(candidate, std::move(program), std::move(command), std::move(prompt_label), format);
    // These overwrite what not_installed_result set, including its install hint. The fields not
    // named here, such as the skipped status it assigned, are left as it returned them.
    result.available = true;
    result.failure_kind = domain::signals::FailureKind::auth;
    result.failure_kind_source = "config:env_from";
    result.error = fmt::format(
        "`{}` (from `{}`) points at `{}`, which does not exist, so this identity has no credentials; harness not "
        "run. Create and authenticate that directory, or drop this candidate from the selection.",
        missing.child, missing.parent, missing.path);
    return result;
}

void set_result_identity(RunResult& result, std::string_view identity)
{
    result.harness_id = std::string(identity);
    const auto colon = identity.find(':');
    // Only the first colon splits: "a:b:c" gives the variant "b:c". A name without a colon has no
    // variant, while "a:" gives an empty one that is still set.
    result.variant = colon == std::string_view::npos ? std::nullopt
                                                     : std::optional<std::string>(identity.substr(colon + 1));
}

bool run_not_succeeded(std::span<const RunResult> results, bool require_available)
{
    // Stops at the first result that did not succeed; an empty list counts as success.
    return std::ranges::any_of(results,
                               [&](const RunResult& result) { return did_not_succeed(result, require_available); });
}

}  // namespace tavrin_core::io::run
