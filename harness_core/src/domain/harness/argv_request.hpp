#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"

namespace tavrin_core::domain::harness {

// How a job's prompt reaches the harness.
enum class PromptDelivery : std::uint8_t {
    argument,        // on the command line
    standard_input,  // written as plain text to the child's standard input
    streamed,        // over the harness's own streaming or dialogue protocol
};

// A harness-neutral description of one job, which each harness's builder
// turns into its own command line.
struct ArgvRequest {
    std::optional<std::string> model{};
    std::optional<std::string> system{};       // the system prompt's text
    std::optional<std::string> resume{};       // the harness's own session id
    std::optional<std::string> schema{};       // a JSON schema passed natively
    std::optional<std::string> system_file{};  // a file holding the system prompt
    std::string program{};                     // always the first argument
    std::string prompt{};                      // already prefixed for the mode
    config::PermissionMode mode = config::PermissionMode::default_;
    config::OutputFormat output_format = config::OutputFormat::text;
    PromptDelivery delivery = PromptDelivery::argument;
    bool fork = false;  // fork the resumed session instead of appending to it

    // The prompt with a non-empty system text in front, joined by two line
    // feeds; else the prompt alone. For harnesses without a system option.
    std::string prompt_with_system() const;
};

}  // namespace tavrin_core::domain::harness
