/*
 * Turns the text a judge or supervisor answered into a verdict or a decision, and asks a
 * supervisor again when its answer cannot be used. A judge's verdict is read from the last
 * non-blank line, a supervisor's decision from the first "{" to the last "}", so each tolerates
 * some text around the JSON. A bad verdict is an error for the caller, while a bad decision is an
 * ordinary value, which `supervise_reasking` inspects to pick the correction for the next ask.
 * Nothing is kept between calls; usage is summed only within one `supervise_reasking`.
 */
#include "judging/answers.hpp"

#include "engine/usage_sum.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "report/readers/command_replies.hpp"
#include "tavrin/warning.hpp"
#include "text/white_space.hpp"

namespace quorvel::judging {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;

// One first ask and two re-asks; the third answer stands.
constexpr int supervisor_asks = 3;

// Each correction is appended straight to the prompt, hence the leading blank line, and its
// wording relies on the prompt having described the two shapes.
constexpr std::string_view no_instruction_correction =
    "\n\nYour previous answer said the work was NOT complete but carried no usable `message`, so the agent was "
    "handed nothing to act on and the decision could not be used. Answer again, in exactly one of the two shapes "
    "above: `completion:true` with a `reason`, or `completion:false` with a concrete, actionable next instruction in "
    "`message`.";

constexpr std::string_view unparseable_correction =
    "\n\nYour previous answer could not be used: it was not one JSON object in either valid shape, so nothing it "
    "said was read as a decision. Whatever you have to say belongs in `reason`. Answer again, in exactly one of the "
    "two shapes above: `completion:true` with a `reason`, or `completion:false` with a concrete, actionable next "
    "instruction in `message`.";

// A redirected turn already received a correction through turn control, so
// the re-ask refers to it instead of repeating it.
constexpr std::string_view redirected_correction =
    "\n\nYour previous answer did not parse: a correction was delivered into your turn, and what came back was not "
    "one JSON object in either valid shape. The correction stands and is already part of what you were shown above. "
    "Answer the original question again, in exactly one of the two shapes: `completion:true` with a `reason`, or "
    "`completion:false` with a concrete, actionable next instruction in `message`.";

ProviderError protocol(std::string_view context, std::string message)
{
    return ProviderError::with_kind(std::string(context), std::move(message), ProviderErrorKind::protocol);
}

std::string trimmed(std::string_view text)
{
    return std::string(platform::text::trim_white_space(text));
}

provider::SupervisorUnparseable unparseable(std::string error, std::string_view answer)
{
    return provider::SupervisorUnparseable{std::move(error), std::string(answer)};
}

}  // namespace

std::optional<std::string_view> last_non_blank_line(std::string_view text)
{
    // Walks backwards, with `end` just past the current line. For "ok\n\n" it is 4, 3 and then 2,
    // where the line tried is "ok". At 0 there is nothing left to search, and `end - 1` would wrap
    // round. The result views `text`, which must outlive it.
    std::size_t end = text.size();
    while (true) {
        const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
        const std::string_view line = platform::text::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) {
            return line;
        }
        if (feed == std::string_view::npos) {
            return std::nullopt;
        }
        end = feed;
    }
}

provider::Result<report::JudgeVerdict> parse_judge_verdict(report::JudgeKind kind, std::string_view context,
                                                           std::string_view answer)
{
    const std::optional<std::string_view> line = last_non_blank_line(answer);
    if (!line) {
        return std::unexpected(protocol(context, "judge returned no non-empty answer-text line"));
    }
    auto read = report::VerdictLine::deserialize(*line);
    if (!read) {
        return std::unexpected(
            protocol(context, "judge verdict was not valid JSON: " + read.error().message + "; got: " + std::string(*line)));
    }
    const auto& value = read->value;
    if (kind == report::JudgeKind::numeric) {
        std::optional<report::JudgeValue> score;
        if (value.is_number()) {
            score = report::JudgeValue::number(value.get<double>());
        }
        // A score that is not finite could not be written into a report
        // that reads back, so it is as unusable as a text.
        if (!score) {
            return std::unexpected(
                protocol(context, "numeric judge `value` was not a number: " + platform::json::dump(value)));
        }
        // The usage is left empty here; `judge_through_evidence` fills it in.
        return report::JudgeVerdict{*score, std::move(read->reason), std::nullopt};
    }
    // Nothing is converted: 1 and "true" are refused.
    if (!value.is_boolean()) {
        return std::unexpected(
            protocol(context, "boolean judge `value` was not a bool: " + platform::json::dump(value)));
    }
    return report::JudgeVerdict{report::JudgeValue::boolean(value.get<bool>()), std::move(read->reason),
                                std::nullopt};
}

provider::SupervisorDecision parse_supervisor_answer(std::string_view answer)
{
    // Prose or a code fence around the object is dropped. Two objects in one answer are taken as a
    // single span, from the "{" of the first to the "}" of the second. An answer whose last "}"
    // comes before its first "{" is refused, since the length below would wrap round.
    const std::size_t open = answer.find('{');
    const std::size_t close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return unparseable("not a JSON object", answer);
    }
    auto parsed = platform::json::parse(answer.substr(open, close - open + 1));
    if (!parsed) {
        return unparseable("not valid JSON: " + parsed.error().text(), answer);
    }
    // The text starts with "{", so what parsed is an object.
    const platform::json::Value& object = *parsed;
    // The pointers lead into `parsed`, so they hold only within this function. A member that is
    // present but null still gives a pointer and is sorted out by the type checks.
    const auto member = [&object](const char* name) -> const platform::json::Value* {
        const auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    };
    const platform::json::Value* completion = member("completion");
    if (completion == nullptr || !completion->is_boolean()) {
        return unparseable("needs boolean `completion`", answer);
    }
    const platform::json::Value* reason_value = member("reason");
    const std::string reason =
        reason_value != nullptr && reason_value->is_string() ? trimmed(reason_value->get_ref<const std::string&>()) : "";
    const platform::json::Value* message_value = member("message");
    // A `message` that is not a string counts as absent, so `"message": null` does not spoil a
    // completed answer, while an empty string does.
    const std::string* message =
        message_value != nullptr && message_value->is_string() ? &message_value->get_ref<const std::string&>() : nullptr;

    if (completion->get<bool>()) {
        if (message != nullptr || reason.empty()) {
            return unparseable("a completed response requires non-empty `reason` and forbids `message`", answer);
        }
        return provider::SupervisorDone{reason};
    }
    // The instruction is passed on untrimmed. `reason` may be empty in both outcomes from here on.
    if (message != nullptr && !platform::text::is_blank(*message)) {
        return provider::SupervisorContinue{*message, reason};
    }
    return provider::SupervisorNoInstruction{reason};
}

void write_warning(std::string_view line)
{
    // A `WarningSink` line carries its line break, but `warn_to_stderr` is given the text without
    // it.
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    tavrin::warn_to_stderr(line);
}

provider::Result<provider::SupervisorReply> supervise_reasking(std::string_view prompt, const SupervisorAsk& ask,
                                                               const RedirectedProbe& redirected,
                                                               const WarningSink& warn)
{
    std::optional<report::Usage> usage;
    std::string_view correction;
    for (int attempt = 1;; ++attempt) {
        // Built from `prompt` each time, so the third ask carries the latest correction alone.
        std::string asked(prompt);
        asked += correction;
        auto answer = ask(asked);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        engine::add_usage(usage, answer->usage);
        provider::SupervisorDecision decision = parse_supervisor_answer(answer->text);
        const auto* failed = std::get_if<provider::SupervisorUnparseable>(&decision);
        const bool no_instruction = std::holds_alternative<provider::SupervisorNoInstruction>(decision);
        // With three unparseable answers, the first two lead to the warnings "re-ask 1 of 2" and
        // "re-ask 2 of 2", and the third is returned as it is, so a caller must expect
        // `SupervisorUnparseable` or `SupervisorNoInstruction` in the reply.
        if ((failed == nullptr && !no_instruction) || attempt == supervisor_asks) {
            // Usage objects without any member add up to no usage at all.
            return provider::SupervisorReply{usage && !usage->is_empty() ? usage : std::nullopt,
                                             std::move(decision)};
        }
        // The answer did parse here, so no warning is written and `redirected` is not read.
        if (no_instruction) {
            correction = no_instruction_correction;
            continue;
        }
        // `failed` is set from here on, as the other outcomes have returned or continued. The
        // probe is read once so that the warning and the correction agree.
        const bool was_redirected = redirected();
        warn("quorvel: warning \u2014 "
             + std::string(was_redirected ? "this supervisor turn was redirected and its answer"
                                          : "the supervisor's answer")
             + " did not parse (" + failed->error + "); asking again (re-ask " + std::to_string(attempt) + " of "
             + std::to_string(supervisor_asks - 1)
             + "). That is another judge invocation, on the run's usage and telemetry.\n");
        correction = was_redirected ? redirected_correction : unparseable_correction;
    }
}

}  // namespace quorvel::judging
