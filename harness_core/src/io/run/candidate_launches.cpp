/*
 * Turns the candidates of a run into launches ahead of running them. For each candidate,
 * plan_candidates resolves the binary, settles format, model and arguments into an InvocationPlan,
 * and then records either a finished result or a job. `entries` and `controlled_prompts` grow by
 * one per candidate, while `plans` and `jobs` grow only for jobs, and the index in a JobEntry
 * links the two pairs. An error from a helper ends planning for the whole run, so no partial set
 * of launches is returned.
 */
#include "io/run/candidate_launches.hpp"

#include <chrono>
#include <variant>

#include "domain/harness/invariant.hpp"
#include "io/run/harness_selection.hpp"
#include "text/secret_mask.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::config::OutputFormat;
using domain::harness::ControlShape;
using domain::harness::ReasoningDelivery;

// The format of one candidate; `schema_native` is set only together with json, when the harness
// takes the schema itself.
struct FormatChoice {
    OutputFormat format;
    bool schema_native = false;
};

std::expected<FormatChoice, RunError> choose_format(const Candidate& candidate, const LaunchInputs& inputs)
{
    const auto& descriptor = *candidate.descriptor;
    FormatChoice choice{};
    // The rules run in order and a later one overrides an earlier one. This harness's control
    // mechanism fixes stream_json, so the requested format is consulted only in the other branch.
    if (inputs.control_mechanism && descriptor.control == ControlShape::claude_control_request) {
        choice.format = OutputFormat::stream_json;
    } else {
        const FormatInputs format_inputs{inputs.output_format, inputs.live, inputs.session_identity};
        choice.format = candidate_output_format(format_inputs, descriptor, candidate.identity);
    }
    // Native structured output replaces whatever was chosen above, even the stream_json of a
    // controlled run.
    if (inputs.schema != nullptr && descriptor.native_structured_output) {
        choice.format = OutputFormat::json;
        choice.schema_native = true;
    }
    // Must come last, since it judges the final format. If history needs stream_json and a native
    // schema has just forced json, the run fails with both names in the error. A harness without a
    // history format passes.
    if (inputs.history && descriptor.history_format && *descriptor.history_format != choice.format) {
        return std::unexpected(RunError{HistoryFormat{std::string(descriptor.id),
                                                      std::string(output_format_name(*descriptor.history_format)),
                                                      std::string(output_format_name(choice.format))}});
    }
    return choice;
}

struct ModelAndArgs {
    std::optional<std::string> model;
    std::vector<std::string> args;
};

std::expected<ModelAndArgs, RunError> model_and_args(const Candidate& candidate, const LaunchInputs& inputs)
{
    const auto& descriptor = *candidate.descriptor;
    // Works on a copy of the model, so the candidate keeps the name without a reasoning suffix,
    // which is what the results and job entries report.
    ModelAndArgs out{candidate.model, {}};
    // The run's own reasoning value wins; the configuration is asked only when the run gives none.
    const auto reasoning = inputs.reasoning ? inputs.reasoning : inputs.config.reasoning_for(candidate.identity);
    if (reasoning) {
        const auto& delivery = descriptor.reasoning.value;
        if (std::holds_alternative<ReasoningDelivery::NoReasoning>(delivery)) {
            domain::harness::broken_invariant(
                "validate_reasoning refused a reasoning value for a harness without delivery");
        }
        // The value becomes part of the model name: "m1" with "high" gives "m1-high". Without a
        // model there is nothing to append to, so the run is refused.
        if (std::holds_alternative<ReasoningDelivery::ModelSuffix>(delivery)) {
            if (!out.model) {
                return std::unexpected(RunError{ReasoningNeedsModel{std::string(descriptor.id)}});
            }
            *out.model += "-" + *reasoning;
        } else {
            out.args = descriptor.reasoning.args(*reasoning);
        }
    }
    // The order on the command line is reasoning, configuration, the run's own arguments and
    // finally those of the plan.
    for (auto& arg : inputs.config.args_for(candidate.identity)) {
        out.args.push_back(std::move(arg));
    }
    out.args.insert(out.args.end(), inputs.args.begin(), inputs.args.end());
    if (inputs.plan != nullptr) {
        // Looked up by harness id, not by identity, so the variants of one harness get the same
        // plan arguments.
        for (auto& arg : inputs.plan->args_for(descriptor.id)) {
            out.args.push_back(std::move(arg));
        }
    }
    return out;
}

bool bound_to(const LaunchInputs& inputs, std::string_view identity)
{
    // Compares the whole identity, variant included, so a session of "abc:work" is not bound to
    // plain "abc". Without a session identity nothing is bound.
    return inputs.session_identity && *inputs.session_identity == identity;
}

// The command a dry run shows: the control server's own launch for a
// harness driven through it, else the command line of the plan.
std::vector<std::string> planned_command(const InvocationPlan& plan, const LaunchInputs& inputs)
{
    const auto& descriptor = *plan.descriptor;
    // A control mechanism alone is not enough: the harness must be driven over HTTP and must also
    // describe a server to launch. Otherwise the ordinary command line is shown.
    const bool server = inputs.control_mechanism &&
                        (descriptor.control == ControlShape::opencode_http ||
                         descriptor.control == ControlShape::crush_http) &&
                        descriptor.control_server;
    if (server) {
        std::vector<std::string> command{plan.program};
        for (std::string_view arg : descriptor.control_server->args) {
            command.emplace_back(arg);
        }
        for (std::string_view arg : descriptor.control_server->address_args) {
            command.emplace_back(arg);
        }
        return command;
    }
    return build_invocation(plan, inputs.schema, nullptr).argv;
}

// A harness that may stop on an approval prompt in the run's mode gets the
// approval-wait deadline when the run sets no timeout.
std::expected<std::uint64_t, RunError> job_deadline(const Candidate& candidate, const LaunchInputs& inputs)
{
    // A harness with no entry for this mode counts as one that does not prompt.
    const auto* mode_entry = candidate.descriptor->mode_support(inputs.mode);
    return deadline_seconds(inputs.timeout, mode_entry != nullptr && mode_entry->may_prompt);
}

std::expected<runner::LaunchSpec, RunError> launch_spec(const Candidate& candidate, const Invocation& invocation,
                                                        std::uint64_t deadline, const LaunchInputs& inputs)
{
    const auto& descriptor = *candidate.descriptor;
    const auto* mode_entry = descriptor.mode_support(inputs.mode);
    runner::LaunchSpec spec{.argv = invocation.argv};
    spec.stdin_bytes = invocation.stdin_text;
    // Variables are appended in layers: the harness's fixed ones, the mode's, the variant's and
    // then the run's. Nothing is merged, so a name set in two layers appears twice, with the later
    // layer's value further down the list.
    for (const auto& [name, value] : descriptor.fixed_env) {
        spec.env.emplace_back(name, value);
    }
    if (mode_entry != nullptr) {
        for (const auto& [name, value] : mode_entry->env) {
            spec.env.emplace_back(name, value);
        }
    }
    // Can fail, and then the candidate gets no launch and planning stops.
    auto variant = variant_env(inputs.config, candidate.identity, inputs.cwd);
    if (!variant) {
        return std::unexpected(variant.error());
    }
    spec.env.insert(spec.env.end(), variant->begin(), variant->end());
    spec.env.insert(spec.env.end(), inputs.env.begin(), inputs.env.end());
    // A harness may echo a key it was handed (a server's "Incorrect API key
    // provided: …"); whatever quorvel quotes of its words must not.
    platform::text::remember_secrets(spec.env);
    // Only an identity with a variant table names variables to remove; for the rest the list stays
    // empty.
    if (const auto* table = inputs.config.find_variant(candidate.identity)) {
        spec.env_remove = table->unset_env;
    }
    // The child gets the requested directory, whereas the variant's variables above were worked
    // out with `cwd`.
    spec.cwd = inputs.request_cwd;
    spec.timeout = std::chrono::seconds(deadline);
    spec.timeout_knob = inputs.timeout_knob;
    return spec;
}

}  // namespace

std::expected<CandidateLaunches, RunError> plan_candidates(std::span<const Candidate> candidates,
                                                           const LaunchInputs& inputs, StagedFiles& staged)
{
    CandidateLaunches out;
    for (const Candidate& candidate : candidates) {
        const auto& descriptor = *candidate.descriptor;
        std::optional<std::string> label;
        // Outside a batch the label stays empty, since there is no other prompt to tell the
        // results apart from.
        if (inputs.batch) {
            label = candidate.prompt;
        }
        const ResolvedBinary binary = resolve_binary(descriptor, candidate.identity, inputs.bins);
        auto format = choose_format(candidate, inputs);
        // Format and model are checked ahead of the dry-run and not-installed branches, so an
        // impossible combination fails the run even when this candidate would not have started.
        if (!format) {
            return std::unexpected(format.error());
        }
        auto model_args = model_and_args(candidate, inputs);
        if (!model_args) {
            return std::unexpected(model_args.error());
        }

        InvocationPlan plan;
        plan.program = binary.program;
        plan.prompt = candidate.prompt;
        plan.args = std::move(model_args->args);
        plan.model = std::move(model_args->model);
        plan.system = inputs.system;
        // The session token goes only to the identity the session belongs to. Other candidates,
        // and a bound one without a token, use the general resume value.
        plan.resume = bound_to(inputs, candidate.identity) && inputs.session_token ? inputs.session_token
                                                                                   : inputs.resume;
        plan.descriptor = &descriptor;
        plan.fork = inputs.fork;
        plan.schema_native = format->schema_native;
        plan.output_format = format->format;
        plan.prompt_delivery = inputs.control_mechanism ? PromptDelivery::streamed : PromptDelivery::argument;
        plan.permission_mode = inputs.mode;

        // Decided before the installation check, so a dry run shows the command of a missing
        // harness too and passes `found` along instead of giving a not-installed result.
        if (inputs.dry_run) {
            out.entries.emplace_back(RunResult::new_unrun(std::string(descriptor.id), binary.program, binary.found,
                                                          planned_command(plan, inputs), format->format, label,
                                                          candidate.model));
            // An empty slot keeps this list in step with `entries`; without it the prompts of
            // later candidates would sit at the wrong index.
            out.controlled_prompts.emplace_back();
            continue;
        }
        if (!binary.found) {
            out.entries.emplace_back(not_installed_result(candidate, binary.program,
                                                          build_invocation(plan, inputs.schema, nullptr).argv,
                                                          label, format->format));
            out.controlled_prompts.emplace_back();
            continue;
        }
        // Looked at only for an installed harness, so a candidate lacking both is reported as not
        // installed. The command in either result is built before any prompt file is staged.
        if (auto missing = missing_credentials_dir(inputs.config, candidate.identity)) {
            out.entries.emplace_back(missing_credentials_result(candidate, binary.program,
                                                                build_invocation(plan, inputs.schema, nullptr).argv,
                                                                label, format->format, *missing));
            out.controlled_prompts.emplace_back();
            continue;
        }

        // The index this job will have once pushed below. With three candidates and the second not
        // installed, the entries number three and the jobs are 0 and 1.
        const std::size_t job = out.jobs.size();
        // Settled before staging, so a refused deadline leaves no prompt files staged for this
        // job.
        auto deadline = job_deadline(candidate, inputs);
        if (!deadline) {
            return std::unexpected(deadline.error());
        }
        // Has to run before build_invocation, so that the command line is built from the plan as
        // staging leaves it.
        if (auto moved = stage_prompt_files(plan, inputs.system, job, inputs.run_tag, staged); !moved) {
            return std::unexpected(moved.error());
        }
        Invocation invocation = build_invocation(plan, inputs.schema, nullptr);
        auto spec = launch_spec(candidate, invocation, *deadline, inputs);
        if (!spec) {
            return std::unexpected(spec.error());
        }
        // Taken from the built invocation, not from the candidate, and kept only when a control
        // mechanism will deliver the prompt.
        out.controlled_prompts.push_back(inputs.control_mechanism ? std::optional(invocation.prompt) : std::nullopt);
        // The descriptor is held by pointer, so what the candidate points to must outlive the
        // returned launches.
        out.entries.emplace_back(JobEntry{binary.program, label, candidate.model, &descriptor, job, format->format});
        // Plan and spec are pushed as a pair after the last step that can fail, which keeps `job`
        // valid as an index into both lists.
        out.plans.push_back(std::move(plan));
        out.jobs.push_back(std::move(*spec));
    }
    return out;
}

}  // namespace tavrin_core::io::run
