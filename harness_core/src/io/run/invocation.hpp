#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/harness/argv_request.hpp"
#include "domain/harness/harness_descriptor.hpp"

namespace tavrin_core::domain::structured {
struct CompiledSchema;
}

namespace tavrin_core::io::run {

using domain::harness::PromptDelivery;

// What one job's command line is built from. The job bodies keep it so that
// a retry can build the command line again.
struct InvocationPlan {
    std::string program{};  // the resolved harness executable
    std::string prompt{};   // the user prompt of this job
    std::vector<std::string> args{};  // appended after the builder's own arguments
    std::optional<std::string> model{};
    std::optional<std::string> system{};
    std::optional<std::string> resume{};
    std::optional<std::string> system_file{};  // a staged file holding the system prompt
    const domain::harness::HarnessDescriptor* descriptor = nullptr;
    bool fork = false;
    bool schema_native = false;  // the schema goes on the command line
    domain::config::OutputFormat output_format = domain::config::OutputFormat::text;
    PromptDelivery prompt_delivery = PromptDelivery::argument;
    domain::config::PermissionMode permission_mode = domain::config::PermissionMode::default_;
};

// What a structured-output retry tells the harness about its last answer.
struct RetryFeedback {
    std::string previous_response;
    std::vector<std::string> errors;
};

// A built command line, the prompt it carries and the standard-input text.
struct Invocation {
    std::vector<std::string> argv;  // the program first
    std::string prompt;
    std::optional<std::string> stdin_text;
};

// The instructions that ask a harness without native schema support for a
// conforming JSON answer; `{}` is the schema's compact text.
inline constexpr std::string_view schema_instructions =
    "You must respond with a single JSON value that strictly conforms to the following JSON Schema. Output ONLY that JSON value — no prose, no explanation, and no Markdown code fences. JSON Schema: {}";

// Builds the command line of `plan`: the mode's prompt prefix, the schema
// instructions (unless the schema goes natively) and the retry feedback
// (only with a schema) joined to the prompt by one blank each; the prompt on
// standard input when so delivered, a system text leading it for harnesses
// without a system option. Never fails.
Invocation build_invocation(const InvocationPlan& plan, const domain::structured::CompiledSchema* schema,
                            const RetryFeedback* feedback);

}  // namespace tavrin_core::io::run
