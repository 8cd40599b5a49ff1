/*
 * Turns an invocation plan into the argument list, the prompt and the optional standard-input text
 * of one launch. The prompt grows in a fixed order: mode prefix, user prompt, schema instructions,
 * retry feedback. The finished text is then copied into the request that the harness descriptor's
 * own builder turns into arguments.
 */
#include "io/run/invocation.hpp"

#include <fmt/format.h>

#include "domain/structured/structured_output.hpp"

namespace tavrin_core::io::run {

Invocation build_invocation(const InvocationPlan& plan, const domain::structured::CompiledSchema* schema,
                            const RetryFeedback* feedback)
{
    // The plan must carry a descriptor; the pointer is not tested here.
    const auto& descriptor = *plan.descriptor;
    std::string prompt = plan.prompt;
    // Only the first entry of the mode counts, prefix or not.
    for (const auto& entry : descriptor.modes) {
        if (entry.mode == plan.permission_mode) {
            if (entry.prompt_prefix) {
                prompt = fmt::format("{} {}", *entry.prompt_prefix, prompt);
            }
            break;
        }
    }
    if (schema != nullptr) {
        if (!plan.schema_native) {
            prompt += ' ';
            prompt += fmt::format(fmt::runtime(schema_instructions), schema->text);
        }
        if (feedback != nullptr) {
            prompt += ' ';
            prompt += domain::structured::retry_prompt(schema->text, feedback->previous_response, feedback->errors);
        }
    }

    domain::harness::ArgvRequest request;
    request.model = plan.model;
    request.system = plan.system;
    request.resume = plan.resume;
    // The native counterpart of the instructions above: the schema travels either in the request
    // or in the prompt, not both.
    if (schema != nullptr && plan.schema_native) {
        request.schema = schema->text;
    }
    request.system_file = plan.system_file;
    request.program = plan.program;
    request.prompt = prompt;
    request.mode = plan.permission_mode;
    request.output_format = plan.output_format;
    request.delivery = plan.prompt_delivery;
    request.fork = plan.fork;

    const bool fold = descriptor.system_in_prompt;
    Invocation invocation;
    if (plan.prompt_delivery == PromptDelivery::standard_input) {
        invocation.stdin_text = fold ? request.prompt_with_system() : prompt;
    }
    invocation.argv = descriptor.build_argv(request, plan.args);
    // The system text is folded in here only for streamed delivery. The move comes last because
    // the request and the standard-input text need the prompt first.
    invocation.prompt = plan.prompt_delivery == PromptDelivery::streamed && fold ? request.prompt_with_system()
                                                                                 : std::move(prompt);
    return invocation;
}

}  // namespace tavrin_core::io::run
