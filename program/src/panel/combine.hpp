#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"

namespace quorvel::panel {

// One asked judge's answer, in panel order.
template <class Answer>
struct JudgeAnswer {
    std::string label;
    std::string kind;  // the judge's provider kind name
    provider::Result<Answer> result;
    // For supervision: what the judge's provider left of its decision run.
    std::optional<provider::JudgeRun> run{};
};

// "[label] text" with trailing white space cut: just "[label]" for an
// empty text.
std::string label_line(std::string_view label, std::string_view text);

// "true", "false", or the shortest decimal of a score without exponent
// ("7", "0.25").
std::string value_text(const report::JudgeValue& value);

// "## Judge `label` (kind)", an empty line, then `text`.
std::string judge_section(std::string_view label, std::string_view kind, std::string_view text);

// The judgements of the asked judges joined into one verdict. `panel_size`
// counts every judge of the panel: with one judge its answer stands
// unchanged; with several a boolean is the AND of all values and a score
// the smallest one, the reason lists each judge's, and usage is summed.
// The first failed judge fails the request (in the context "judge[label]"
// with every judge's line), then the first value of the wrong kind.
provider::Result<report::JudgeVerdict> combine_verdicts(report::JudgeKind kind, std::size_t panel_size,
                                                        std::vector<JudgeAnswer<report::JudgeVerdict>> answers);

// The assessments joined as one section per judge, usage summed.
provider::Result<provider::AssessmentReply> combine_assessments(
    std::size_t panel_size, std::vector<JudgeAnswer<provider::AssessmentReply>> answers);

// Every judge's supervisor decision joined into one: `continue` when any
// judge continues (its message made of the sections of the judges that are
// not done), else `no_instruction`, else `unparseable`, and `done` only when
// all are done. One decision record per judge is appended to `decisions`
// first, whatever the outcome.
provider::Result<provider::SupervisorReply> combine_supervision(
    std::vector<JudgeAnswer<provider::SupervisorReply>> answers, std::vector<report::JudgeDecision>& decisions);

}  // namespace quorvel::panel
