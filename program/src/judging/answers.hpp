#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"
#include "report/enumerations.hpp"
#include "report/report.hpp"
#include "report/usage.hpp"

namespace quorvel::judging {

// The context of every error of a `tavrin` judgement's answer.
inline constexpr std::string_view judge_context = "tavrin:judge";

// What a judge-side party answered: the answer text (empty when its run
// selected no result) and the usage of the turns that produced it.
struct TurnAnswer {
    std::string text;
    std::optional<report::Usage> usage;

    bool operator==(const TurnAnswer&) const = default;
};

// The last line of `text` (lines end at a line feed) that is not blank,
// trimmed of white space; none when every line is blank.
std::optional<std::string_view> last_non_blank_line(std::string_view text);

// Reads the verdict from the last non-blank line of `answer`, which must be
// one JSON object (or array) with `value` and an optional `reason`. A
// boolean query needs `true` or `false`, a numeric one a finite number (not
// compared with the scale). The verdict has no usage. Every failure is a
// `protocol` error with `context`.
provider::Result<report::JudgeVerdict> parse_judge_verdict(report::JudgeKind kind, std::string_view context,
                                                           std::string_view answer);

// Reads a supervisor's answer from the text between its first "{" and its
// last "}": done, continue, no instruction, or unparseable with the reason
// and the whole answer. Never fails.
provider::SupervisorDecision parse_supervisor_answer(std::string_view answer);

// Runs one ask of the supervisor with `prompt`: the answer of its last turn
// with the usage of all its turns.
using SupervisorAsk = std::function<provider::Result<TurnAnswer>(const std::string& prompt)>;
// Whether the supervisor's most recent turn was redirected through turn
// control; read after each ask.
using RedirectedProbe = std::function<bool()>;
// Takes one whole warning line, its line break included.
using WarningSink = std::function<void(std::string_view line)>;

// Writes `line` to standard error in one piece, masked.
void write_warning(std::string_view line);

// Asks the supervisor up to three times: an answer without a usable
// instruction, or one that does not parse, is asked again with a fixed
// correction appended to `prompt` (never to an earlier ask's prompt); the
// third answer stands whatever it is. Each re-ask after an unparseable
// answer writes one warning to `warn`. The reply carries the usage of every
// ask, none when no ask reported any. An ask's error is the result at once.
provider::Result<provider::SupervisorReply> supervise_reasking(std::string_view prompt, const SupervisorAsk& ask,
                                                               const RedirectedProbe& redirected,
                                                               const WarningSink& warn = write_warning);

}  // namespace quorvel::judging
