/*
 * Turns the answers that several judges gave to one request into a single reply, or into a single
 * error. Each of the three combine functions takes the same path: `failure` looks for a failed
 * judge first, a panel of one passes its answer through untouched, and then one loop over the
 * answers sums usage and collects labelled texts. The loops dereference every `result` without a
 * test, which holds because `failure` has already returned for any failed answer. Supervision
 * differs in that it writes its decision records before anything can return. Texts follow the
 * order of `answers`, so equal input gives equal output.
 */
#include "panel/combine.hpp"

#include <cmath>
#include <limits>

#include "config/yaml_reader.hpp"
#include "engine/usage_sum.hpp"
#include "text/white_space.hpp"

namespace quorvel::panel {
namespace {

using provider::ProviderError;
using provider::SupervisorContinue;
using provider::SupervisorDecision;
using provider::SupervisorDone;
using provider::SupervisorNoInstruction;
using provider::SupervisorUnparseable;

// Separators go between parts, so one part comes back bare and an empty list gives an empty
// string. An empty part still gets its separators: "a", "", "b" with "; " gives "a; ; b".
std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

// Present only when some judge reported some member.
std::optional<report::Usage> present(std::optional<report::Usage> usage)
{
    return usage && !usage->is_empty() ? usage : std::nullopt;
}

// The first failed judge fails the request: with one judge its error
// stands; with several the error names the operation and the failed judge
// and lists what every asked judge said.
template <class Answer, class Describe>
std::optional<ProviderError> failure(std::string_view operation, std::size_t panel_size,
                                     const std::vector<JudgeAnswer<Answer>>& answers, Describe describe)
{
    // The first failed answer in list order gives the joined error its label and its kind; later
    // failures appear just as lines in the text. The callers rely on an empty return to mean that
    // every `result` holds a value.
    const JudgeAnswer<Answer>* failed = nullptr;
    for (const auto& answer : answers) {
        if (!answer.result) {
            failed = &answer;
            break;
        }
    }
    if (failed == nullptr) {
        return std::nullopt;
    }
    // `panel_size` is the size the caller states, not the number of answers. A lone scoring judge
    // in a panel of three therefore still gets the wrapped error with its label.
    if (panel_size == 1) {
        return failed->result.error();
    }
    // For a score request where judge `a` gave 7 for "good" and judge `b` failed, the context is
    // "judge[b]" and the text is "[a] 7: good; [b] failed: " followed by the error of `b`.
    // `describe` is called just for answers that succeeded.
    std::vector<std::string> lines;
    for (const auto& answer : answers) {
        lines.push_back(label_line(answer.label, answer.result ? describe(*answer.result)
                                                               : "failed: " + answer.result.error().to_string()));
    }
    return ProviderError{ProviderError::Provider{std::string(operation) + "[" + failed->label + "]",
                                                 join(lines, "; "), failed->result.error().kind()}};
}

std::string_view decision_word(const SupervisorDecision& decision)
{
    // The numbers are positions of the alternatives inside `SupervisorDecision`: done, continue,
    // no instruction, with the rest taken as unparseable. Reordering the variant would still
    // compile but would mislabel decisions, here and in `decision_kind`.
    switch (decision.index()) {
    case 0: return report::word(report::Decision::done);
    case 1: return report::word(report::Decision::continue_);
    case 2: return report::word(report::Decision::no_instruction);
    default: return report::word(report::Decision::unparseable);
    }
}

report::Decision decision_kind(const SupervisorDecision& decision)
{
    switch (decision.index()) {
    case 0: return report::Decision::done;
    case 1: return report::Decision::continue_;
    case 2: return report::Decision::no_instruction;
    default: return report::Decision::unparseable;
    }
}

// The reason a decision is shown with: a continuing judge's reason (not its
// message), an unparseable one's error.
std::string decision_reason(const SupervisorDecision& decision)
{
    if (const auto* done = std::get_if<SupervisorDone>(&decision)) {
        return done->reason;
    }
    // A continuing judge may give a message without a reason. The empty string that results is
    // shown by `label_line` as the bare "[label]".
    if (const auto* next = std::get_if<SupervisorContinue>(&decision)) {
        return next->reason.value_or("");
    }
    if (const auto* none = std::get_if<SupervisorNoInstruction>(&decision)) {
        return none->reason;
    }
    return std::get<SupervisorUnparseable>(decision).error;
}

std::string no_usable_instruction(std::string_view why)
{
    // The reason goes in parentheses, so an empty one needs its own sentence to avoid ending in
    // "()". Callers trim before calling, which makes a reason of nothing but white space count as
    // empty.
    if (why.empty()) {
        return "This judge judged the work incomplete but gave no usable instruction.";
    }
    return "This judge judged the work incomplete but gave no usable instruction (" + std::string(why) + ").";
}

// What the worker is told of one judge that is not done; none for a judge
// that is.
std::optional<std::string> feedback_section(const JudgeAnswer<provider::SupervisorReply>& answer)
{
    // Needs an answer that succeeded, since `result` is dereferenced untested;
    // `combine_supervision` calls this after `failure` has found none that failed.
    const SupervisorDecision& decision = answer.result->decision;
    std::string text;
    if (const auto* next = std::get_if<SupervisorContinue>(&decision)) {
        text = next->message;
    } else if (const auto* none = std::get_if<SupervisorNoInstruction>(&decision)) {
        text = no_usable_instruction(platform::text::trim_white_space(none->reason));
    } else if (const auto* failed = std::get_if<SupervisorUnparseable>(&decision)) {
        // The prefix means this text is not empty, so the parenthesised form is used even for an
        // empty error; trimming the end then removes the space left after the colon.
        const std::string why = "its answer did not parse: " + failed->error;
        text = no_usable_instruction(platform::text::trim_end_white_space(why));
    } else {
        return std::nullopt;
    }
    return judge_section(answer.label, answer.kind, text);
}

// Accepts failed answers as well as good ones. The run details are copied independently of the
// result, so a judge that failed after leaving a run still has its run id, labels, posture and
// events on record.
report::JudgeDecision decision_record(const JudgeAnswer<provider::SupervisorReply>& answer)
{
    report::JudgeDecision record;
    record.judge = answer.label;
    record.kind = answer.kind;
    if (answer.result) {
        record.decision = decision_kind(answer.result->decision);
        record.reason = decision_reason(answer.result->decision);
    } else {
        // `error` marks a judge whose request failed, as opposed to `unparseable`, which is a
        // decision carried by a successful reply. `decision_kind` has no case for it because a
        // failed answer has no decision to read.
        record.decision = report::Decision::error;
        record.reason = answer.result.error().to_string();
    }
    if (answer.run) {
        record.labels = answer.run->labels;
        record.run_id = answer.run->run_id;
        record.posture = answer.run->posture;
        record.events = answer.run->events;
    }
    return record;
}

}  // namespace

std::string label_line(std::string_view label, std::string_view text)
{
    // The whole line is trimmed rather than `text` alone, so the space after the bracket goes too
    // when `text` is empty or blank: "[a] " becomes "[a]". Leading white space in `text` stays.
    const std::string line = "[" + std::string(label) + "] " + std::string(text);
    return std::string(platform::text::trim_end_white_space(line));
}

std::string value_text(const report::JudgeValue& value)
{
    if (value.is_boolean()) {
        return value.as_boolean() ? "true" : "false";
    }
    return config::yaml::plain_float(value.as_number(), false);
}

std::string judge_section(std::string_view label, std::string_view kind, std::string_view text)
{
    return "## Judge `" + std::string(label) + "` (" + std::string(kind) + ")\n\n" + std::string(text);
}

provider::Result<report::JudgeVerdict> combine_verdicts(report::JudgeKind kind, std::size_t panel_size,
                                                        std::vector<JudgeAnswer<report::JudgeVerdict>> answers)
{
    // `Panel::judge` leaves judges out for numeric queries, hence the wording about numbers. The
    // test also has to come before `answers.front()` below.
    if (answers.empty()) {
        return std::unexpected(ProviderError::invalid("no judge in the panel can score a number"));
    }
    const auto describe = [](const report::JudgeVerdict& verdict) {
        return value_text(verdict.value) + ": " + verdict.reason;
    };
    if (auto failed = failure("judge", panel_size, answers, describe)) {
        return std::unexpected(std::move(*failed));
    }
    // Tests the panel's size, not the number of answers: one scoring judge out of three goes on
    // through the join, and its reason comes out labelled, as "[a] good".
    if (panel_size == 1) {
        return std::move(*answers.front().result);
    }
    const bool boolean = kind == report::JudgeKind::boolean;
    // Both start values are neutral, so the first judge's value decides alone: true for the AND,
    // and infinity for the minimum.
    bool all_true = true;
    double smallest = std::numeric_limits<double>::infinity();
    std::optional<report::Usage> usage;
    std::vector<std::string> reasons;
    for (const auto& answer : answers) {
        const report::JudgeVerdict& verdict = *answer.result;
        engine::add_usage(usage, verdict.usage);
        // The value's type is checked before it is read as a boolean or a number below. The first
        // mismatch ends the request as a protocol error naming that judge, and the reasons and
        // usage gathered so far are dropped.
        if (verdict.value.is_boolean() != boolean) {
            return std::unexpected(ProviderError::with_kind(
                "judge[" + answer.label + "]",
                "verdict value has the wrong type for a " + std::string(report::word(kind)) + " query",
                provider::ProviderErrorKind::protocol));
        }
        // Scores of 7, 0.25 and NaN give 0.25, as a NaN is passed over while its judge's reason
        // and usage still count. Values of true, true and false give false.
        if (boolean) {
            all_true = all_true && verdict.value.as_boolean();
        } else if (!std::isnan(verdict.value.as_number())) {
            smallest = std::min(smallest, verdict.value.as_number());
        }
        reasons.push_back(label_line(answer.label, verdict.reason));
    }
    std::optional<report::JudgeValue> value =
        boolean ? std::optional(report::JudgeValue::boolean(all_true)) : report::JudgeValue::number(smallest);
    return report::JudgeVerdict{value.value_or(report::JudgeValue{}), join(reasons, "; "), present(std::move(usage))};
}

provider::Result<provider::AssessmentReply> combine_assessments(
    std::size_t panel_size, std::vector<JudgeAnswer<provider::AssessmentReply>> answers)
{
    if (answers.empty()) {
        return std::unexpected(ProviderError::invalid("no judge in the panel can write an assessment"));
    }
    // The error text for a partly failed request says that a judge wrote an assessment without
    // quoting it, which keeps a long assessment out of a one-line error.
    const auto describe = [](const provider::AssessmentReply&) { return std::string("wrote an assessment"); };
    if (auto failed = failure("assess", panel_size, answers, describe)) {
        return std::unexpected(std::move(*failed));
    }
    if (panel_size == 1) {
        return std::move(*answers.front().result);
    }
    // Sections are separated by an empty line, so that each "## Judge" heading starts a new block
    // after the previous judge's text.
    std::optional<report::Usage> usage;
    std::vector<std::string> sections;
    for (const auto& answer : answers) {
        engine::add_usage(usage, answer.result->usage);
        sections.push_back(judge_section(answer.label, answer.kind, answer.result->text));
    }
    return provider::AssessmentReply{join(sections, "\n\n"), present(std::move(usage))};
}

provider::Result<provider::SupervisorReply> combine_supervision(
    std::vector<JudgeAnswer<provider::SupervisorReply>> answers, std::vector<report::JudgeDecision>& decisions)
{
    // Records are appended before the first return, so a request that fails still leaves one for
    // each answer. Nothing already in `decisions` is cleared.
    for (const auto& answer : answers) {
        decisions.push_back(decision_record(answer));
    }
    std::optional<report::Usage> usage;
    for (const auto& answer : answers) {
        // Failed answers have not been ruled out yet at this point, so each result is tested
        // before its usage is read.
        if (answer.result) {
            engine::add_usage(usage, answer.result->usage);
        }
    }
    const auto describe = [](const provider::SupervisorReply& reply) {
        return std::string(decision_word(reply.decision)) + ": " + decision_reason(reply.decision);
    };
    // The number of answers serves as the panel size here, because supervision is put to every
    // judge and none is filtered out.
    if (auto failed = failure("supervise", answers.size(), answers, describe)) {
        return std::unexpected(std::move(*failed));
    }
    // A single judge's message reaches the worker as written, without the section heading or the
    // label that a joined reply adds.
    if (answers.size() == 1) {
        return std::move(*answers.front().result);
    }

    std::vector<std::string> reasons;
    std::vector<std::string> feedback;
    std::vector<std::string> unparseable_errors;
    std::vector<std::string> unparseable_answers;
    bool all_done = true;
    bool any_continue = false;
    bool any_no_instruction = false;
    for (const auto& answer : answers) {
        const SupervisorDecision& decision = answer.result->decision;
        reasons.push_back(label_line(answer.label, decision_reason(decision)));
        // A judge that is done yields no section, so `feedback` can be shorter than `reasons`,
        // which gets one line for every judge.
        if (auto section = feedback_section(answer)) {
            feedback.push_back(std::move(*section));
        }
        all_done = all_done && std::holds_alternative<SupervisorDone>(decision);
        any_continue = any_continue || std::holds_alternative<SupervisorContinue>(decision);
        any_no_instruction = any_no_instruction || std::holds_alternative<SupervisorNoInstruction>(decision);
        if (const auto* failed = std::get_if<SupervisorUnparseable>(&decision)) {
            unparseable_errors.push_back(label_line(answer.label, failed->error));
            unparseable_answers.push_back(label_line(answer.label, failed->last_answer));
        }
    }
    // The order of the tests is the precedence. With `a` done, `b` continuing and `c` unparseable,
    // the result is a continue whose message has the sections of `b` and `c`, while its reason
    // lists all three. Testing `any_no_instruction` first would lose a usable message whenever
    // another judge had none.
    const std::string reason = join(reasons, "; ");
    SupervisorDecision joined;
    if (all_done) {
        joined = SupervisorDone{reason};
    } else if (any_continue) {
        joined = SupervisorContinue{join(feedback, "\n\n"), reason};
    } else if (any_no_instruction) {
        joined = SupervisorNoInstruction{reason};
    } else {
        // Reached when some judge is not done and none continues or lacks an instruction, so at
        // least one was unparseable and both lists have an entry. Judges that were done are left
        // out of this text: with `a` done and `b` unparseable, it names `b` alone.
        joined = SupervisorUnparseable{join(unparseable_errors, "; "), join(unparseable_answers, "; ")};
    }
    return provider::SupervisorReply{present(std::move(usage)), std::move(joined)};
}

}  // namespace quorvel::panel
