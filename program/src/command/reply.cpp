/*
 * Turns the text a child printed into a typed payload, and a supervisor payload into a decision.
 * read_reply decodes, trims and parses, sending parse failures through read_response; that and the
 * other checks build their errors with protocol_error, so they share one kind. No state is kept.
 */
#include "command/reply.hpp"

#include <string>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::command {

template <class Payload>
provider::Result<Payload> read_reply(std::string_view op, std::string_view output)
{
    const std::string decoded = platform::text::decode_utf8_lossy(output);
    // `trimmed` is a view into `decoded`, which must therefore stay alive until the payload or the
    // error text has been built.
    const std::string_view trimmed = platform::text::trim_white_space(decoded);
    // Tested before parsing, so that a silent program gets a message of its own instead of a JSON
    // error.
    if (trimmed.empty()) {
        return std::unexpected(protocol_error(op, "provider produced no output (expected one JSON response object)"));
    }
    auto reply = Payload::deserialize(trimmed);
    if (!reply) {
        return std::unexpected(read_response(op, trimmed, reply.error()));
    }
    return std::move(*reply);
}

// The template's body is visible only in this source file, so each payload type used elsewhere
// needs a line here; without it the program does not link.
template provider::Result<report::UserPayload> read_reply(std::string_view, std::string_view);
template provider::Result<report::RespondPayload> read_reply(std::string_view, std::string_view);
template provider::Result<report::SupervisorPayload> read_reply(std::string_view, std::string_view);
template provider::Result<report::JudgePayload> read_reply(std::string_view, std::string_view);
template provider::Result<report::AssessmentPayload> read_reply(std::string_view, std::string_view);

provider::ProviderError read_response(std::string_view op, std::string_view output, const report::ReplyError& error)
{
    return protocol_error(op, "provider response was not valid JSON for `" + std::string(op) + "`: " + error.message
                                  + "; got: " + std::string(output));
}

provider::ProviderError protocol_error(std::string_view op, std::string message)
{
    return provider::ProviderError::with_kind(std::string(op), std::move(message),
                                              provider::ProviderErrorKind::protocol);
}

provider::Result<provider::SupervisorReply> supervisor_decision(report::SupervisorPayload payload)
{
    using platform::text::is_blank;
    // Completion is decided first: a completed reply with a message fails and is never read as a
    // continue.
    if (payload.completion) {
        // An empty message still counts as one: a completed reply carries
        // its reason and nothing for the worker.
        if (is_blank(payload.reason) || payload.message) {
            return std::unexpected(
                protocol_error("supervisor", "completed response requires non-empty `reason` and forbids `message`"));
        }
        return provider::SupervisorReply{std::move(payload.usage), provider::SupervisorDone{std::move(payload.reason)}};
    }
    // A blank message counts as none: "  " without completion falls through to no instruction,
    // which makes supervise ask again after a taken turn.
    if (payload.message && !is_blank(*payload.message)) {
        return provider::SupervisorReply{
            std::move(payload.usage),
            provider::SupervisorContinue{std::move(*payload.message), std::move(payload.reason)}};
    }
    return provider::SupervisorReply{std::move(payload.usage),
                                     provider::SupervisorNoInstruction{std::move(payload.reason)}};
}

}  // namespace quorvel::command
