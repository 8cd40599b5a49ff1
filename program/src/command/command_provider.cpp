/*
 * Turns each provider operation into runs of the configured program. An operation builds a request
 * and hands it to ask, which sends it through exchange (serialize, spawn, write, wait, check the
 * exit) and gives the output to read_reply; a failure at either step comes back as an error and
 * skips the later checks. The payload is then checked or reshaped for the operation, and supervise
 * alone may repeat its request. The calls share command_, set at construction, and registry_,
 * which is given to each spawn and cleared by reset_run.
 */
#include "command/command_provider.hpp"

#include <utility>

#include "command/reply.hpp"
#include "engine/usage_sum.hpp"
#include "io/run/failure_summary.hpp"
#include "process/process.hpp"
#include "provider/tool_event_adapter.hpp"
#include "spawn/spawn.hpp"
#include "text/white_space.hpp"

namespace quorvel::command {
namespace {

using provider::ProviderError;
using provider::Result;

// A supervisor that gives no instruction after a taken turn is asked again,
// each time by a new process, at most this often in all.
constexpr int supervisor_attempts = 3;

bool kind_matches(const provider::JudgeQuery& query, const report::JudgeValue& value)
{
    // Equal when both sides are boolean or neither is, so true or false passes only for a boolean
    // query and a number only for another kind.
    return value.is_boolean() == (query.kind == report::JudgeKind::boolean);
}

}  // namespace

CommandProvider::CommandProvider(std::vector<std::string> command) : command_(std::move(command)) {}

Result<JudgeRequest> judge_request(const provider::JudgeQuery& query, provider::Transcript transcript,
                                   std::optional<EvidenceContext> evidence)
{
    std::optional<provider::Scale> scale;
    // A boolean query leaves `scale` empty even if it has one, because the written request calls
    // itself numeric whenever a scale is present.
    if (query.kind == report::JudgeKind::numeric) {
        if (!query.scale) {
            return std::unexpected(ProviderError::invalid(
                "a numeric judge query needs a scale: the protocol's `numeric` request carries `min` and `max`"));
        }
        scale = query.scale;
    }
    // The request holds the criterion as a view, so the text behind query.criterion must outlive
    // it; the evidence is moved in and owned.
    return JudgeRequest{query.criterion, scale, transcript, std::move(evidence)};
}

Result<std::string> CommandProvider::exchange(const Request& request)
{
    const std::string operation(op(request));
    std::string line = serialize(request);
    // serialize adds no line end; the newline completes the request for a program that reads its
    // input by lines.
    line.push_back('\n');

    // Needs a non-empty command_, since front() and begin() + 1 are both undefined on an empty
    // vector. With {"prog", "-x"} the program is "prog" and the arguments are {"-x"}.
    platform::process::Command command{
        .program = command_.front(),
        .args = std::vector<std::string>(command_.begin() + 1, command_.end()),
        .stdin_mode = platform::process::StdinMode::piped,
    };
    // Only "respond" is recorded as the agent; "user", "supervisor", "judge" and "assess" all
    // count as the judge role.
    const spawn::SpawnContext context{
        operation, command_.front(),
        operation == "respond" ? report::TelemetryRole::agent : report::TelemetryRole::judge};
    // The context and the last argument draw on command_, not on the local `command`, which is
    // moved from in this same call.
    auto child = spawn::spawn_command(registry_, std::move(command), context, command_);
    if (!child) {
        return std::unexpected(std::move(child.error()));
    }

    // The request is written from a thread of its own while both outputs are
    // read, so a program that prints much before it reads cannot stall us.
    child->write_stdin(std::move(line));
    auto output = platform::process::finish(*child);
    if (!output) {
        return std::unexpected(
            ProviderError::unclassified(operation, "provider did not complete: " + output.error().message));
    }
    // Tested before the exit code, so when a write error and a failing exit come together, the
    // write error is the one reported.
    if (output->stdin_error) {
        return std::unexpected(
            ProviderError::unclassified(operation, "could not write request: " + output->stdin_error->message));
    }
    // A non-zero exit fails the request whatever the program printed: its standard output is
    // dropped here, even if it holds a complete reply.
    if (output->exit.code != 0) {
        // Its last words say why it failed; they are quoted as any program's
        // are, so that a runaway line or a key it echoed goes no further.
        return std::unexpected(ProviderError::with_kind(
            operation,
            tavrin_core::io::run::with_last_words(
                "provider exited with " + platform::process::exit_status_text(output->exit), output->stderr_text),
            provider::ProviderErrorKind::protocol));
    }
    return std::move(output->stdout_text);
}

// A template defined in this source file serves the calls below; each Payload used also needs its
// own instantiation of read_reply in the reply source.
template <class Payload>
Result<Payload> CommandProvider::ask(const Request& request)
{
    auto output = exchange(request);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return read_reply<Payload>(op(request), *output);
}

Result<provider::AgentReply> CommandProvider::respond(const skill::SkillRef& skill, provider::Transcript transcript,
                                                      std::optional<std::string_view> session)
{
    // The temporary request borrows the skill, transcript and session. It lives until the end of
    // this full expression, which covers the whole exchange and the reading of the reply.
    auto reply = ask<report::RespondPayload>(RespondRequest{skill, transcript, session});
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // A reply without events becomes an empty list, so the callers that walk the events need no
    // separate test for a missing member.
    return provider::AgentReply{
        .usage = std::move(reply->usage),
        .message = std::move(reply->message),
        .events = std::move(reply->events).value_or(std::vector<report::ToolEvent>{}),
        .done = reply->done,
    };
}

Result<provider::AgentReply> CommandProvider::respond_with_events(const skill::SkillRef& skill,
                                                                  provider::Transcript transcript,
                                                                  std::optional<std::string_view> session,
                                                                  const provider::ToolEventCallback& on_event)
{
    auto reply = respond(skill, transcript, session);
    // A failed reply has no events to replay, so the callback is not called and the error passes
    // through unchanged.
    if (reply) {
        provider::replay_tool_events(reply->events, on_event);
    }
    return reply;
}

Result<provider::AgentReply> CommandProvider::respond_observed(const skill::SkillRef& skill,
                                                               provider::Transcript transcript,
                                                               std::optional<std::string_view> session,
                                                               const provider::ActionEventCallback& on_event)
{
    auto reply = respond(skill, transcript, session);
    if (!reply) {
        return reply;
    }
    // The program reports its actions only with its reply, so they carry no
    // timings.
    for (const auto& event : reply->events) {
        const provider::ActionEvent action{
            .kind = event.kind,
            .name = event.name,
            .input = event.input,
            .output = event.output,
            .index = event.index,
            .tool_call_id = event.tool_call_id,
        };
        // A true result stops the delivery and nothing else. The child has already ended by now,
        // and the reply returned still carries the full list of events, including those not
        // delivered.
        if (on_event(action)) {
            break;
        }
    }
    return reply;
}

Result<provider::UserReply> CommandProvider::play_user(std::string_view persona, provider::Transcript transcript,
                                                       std::optional<std::string_view> session)
{
    auto reply = ask<report::UserPayload>(UserRequest{persona, transcript, session});
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return provider::UserReply{std::move(reply->message), std::move(reply->usage), reply->stop};
}

Result<provider::SupervisorReply> CommandProvider::run_supervisor(const SupervisorRequest& request)
{
    auto reply = ask<report::SupervisorPayload>(request);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // The payload is turned into a decision here, so a completed reply that breaks its rule
    // surfaces as an error, just like an exchange that failed.
    return supervisor_decision(std::move(*reply));
}

Result<provider::SupervisorReply> CommandProvider::supervise(const provider::SupervisorRequest& request,
                                                             provider::Transcript transcript,
                                                             std::optional<std::string_view> session)
{
    // One request serves all attempts: it only borrows its parts and is not changed by sending, so
    // each new process receives the same question.
    const SupervisorRequest sent{request, transcript, session};
    // A lost turn is asked about once. An answer without an instruction is then returned as it is,
    // with the usage of that single reply.
    if (std::holds_alternative<report::TurnLost>(request.outcome)) {
        return run_supervisor(sent);
    }
    std::optional<report::Usage> usage;
    // The loop has no condition of its own; it ends by a return on an error, on a decision or on
    // the last attempt.
    for (int attempt = 1;; ++attempt) {
        auto reply = run_supervisor(sent);
        // A failure is not retried. Only a well-formed answer that lacks an instruction leads to
        // another attempt.
        if (!reply) {
            return reply;
        }
        // Added before the decision is looked at, so that answers about to be discarded are
        // counted too. Two answers without an instruction followed by a continue return the usage
        // of all three.
        engine::add_usage(usage, reply->usage);
        const bool no_instruction = std::holds_alternative<provider::SupervisorNoInstruction>(reply->decision);
        // On the third attempt the reply goes back even without an instruction, so the caller must
        // be ready for that decision.
        if (!no_instruction || attempt == supervisor_attempts) {
            // A member is present when some answer had it: usage objects
            // without any member add up to no usage at all.
            reply->usage = usage && !usage->is_empty() ? usage : std::nullopt;
            return reply;
        }
    }
}

Result<provider::SupervisorReply> CommandProvider::supervise_with_evidence(const provider::SupervisorRequest& request,
                                                                           provider::Transcript transcript,
                                                                           std::optional<std::string_view> session,
                                                                           const provider::EvidenceContext&)
{
    return supervise(request, transcript, session);
}

Result<report::JudgeVerdict> CommandProvider::run_judge(const provider::JudgeQuery& query,
                                                        provider::Transcript transcript,
                                                        std::optional<EvidenceContext> evidence)
{
    // A numeric query without a scale fails here, before any process is started or recorded.
    auto request = judge_request(query, transcript, std::move(evidence));
    if (!request) {
        return std::unexpected(std::move(request.error()));
    }
    // The moved request becomes a temporary variant that lasts through the call; the verdict built
    // below takes its strings from the reply, not from the request.
    auto reply = ask<report::JudgePayload>(std::move(*request));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return report::JudgeVerdict{reply->value, std::move(reply->reason), std::move(reply->usage)};
}

Result<report::JudgeVerdict> CommandProvider::judge(const provider::JudgeQuery& query, provider::Transcript transcript)
{
    auto verdict = run_judge(query, transcript, std::nullopt);
    // run_judge leaves the type unchecked, so it is compared here: a boolean query answered with
    // 0.8 becomes a protocol error. Errors from run_judge skip the test and keep their own
    // message.
    if (verdict && !kind_matches(query, verdict->value)) {
        return std::unexpected(protocol_error("judge", query.kind == report::JudgeKind::boolean
                                                           ? "expected a boolean verdict value, got a number"
                                                           : "expected a numeric verdict value, got a boolean"));
    }
    return verdict;
}

Result<report::JudgeVerdict> CommandProvider::judge_with_evidence(const provider::JudgeQuery& query,
                                                                  provider::Transcript transcript,
                                                                  const provider::EvidenceContext& evidence)
{
    // Evidence that names nothing becomes nullopt, and the request is then the same as the one
    // `judge` sends.
    auto verdict = run_judge(query, transcript, request_evidence(evidence));
    if (verdict && !kind_matches(query, verdict->value)) {
        return std::unexpected(protocol_error("judge", "verdict value has the wrong type"));
    }
    return verdict;
}

Result<provider::AssessmentReply> CommandProvider::assess(std::string_view prompt, provider::Transcript transcript)
{
    auto reply = ask<report::AssessmentPayload>(AssessRequest{prompt, transcript});
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // The reply was read without error at this point, yet a blank text is no assessment, so it
    // fails as a protocol error instead of reaching the caller as a result.
    if (platform::text::is_blank(reply->text)) {
        return std::unexpected(protocol_error("assess", "assessment response contained empty text"));
    }
    return provider::AssessmentReply{std::move(reply->text), std::move(reply->usage)};
}

Result<provider::AssessmentReply> CommandProvider::assess_with_evidence(std::string_view prompt,
                                                                        provider::Transcript transcript,
                                                                        const provider::EvidenceContext&)
{
    return assess(prompt, transcript);
}

void CommandProvider::install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook)
{
    // The hook goes into the same registry that exchange passes to spawn_command, so it has to be
    // installed before the requests it is meant to cover.
    registry_.install_hook(hook);
}

}  // namespace quorvel::command
