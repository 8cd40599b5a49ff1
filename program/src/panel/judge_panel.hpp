#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/split_provider.hpp"

namespace quorvel::panel {

// What a judge of `kind` is asked besides supervision and boolean
// judgements: everything, except for the linter, which only lints.
provider::JudgeCapabilities capabilities_of(config::ProviderKind kind);

// The history session name of one judge of a panel of `panel_size` judges:
// none without a caller's name, the caller's name alone for a single judge,
// else "{name}-{label}".
std::optional<std::string> judge_session(std::optional<std::string_view> session, std::size_t panel_size,
                                         std::string_view label);

// A split provider's judges, asked in parallel. Requests every judge can
// answer (supervision, judgements, assessments) go to all able judges at
// once, one thread per judge, each holding only its own judge's lock; the
// answers are joined in panel order once every thread has ended, so the
// joined texts never depend on which judge finished first. Everything else
// runs on the calling thread, one judge at a time.
class Panel final : public provider::JudgePanel {
public:
    using provider::JudgePanel::JudgePanel;

    // The first judge that can play the user answers.
    provider::Result<provider::UserReply> play_user(std::string_view persona, provider::Transcript transcript,
                                                    std::optional<std::string_view> session) override;
    // Every judge decides; one decision record per judge is kept for
    // `take_judge_decisions`, failed judges included.
    provider::Result<provider::SupervisorReply> supervise(const provider::SupervisorRequest& request,
                                                          provider::Transcript transcript,
                                                          std::optional<std::string_view> session,
                                                          const provider::EvidenceContext* evidence) override;
    // Every judge for a boolean query; the judges that score numbers for a
    // numeric one.
    provider::Result<report::JudgeVerdict> judge(const provider::JudgeQuery& query, provider::Transcript transcript,
                                                 const provider::EvidenceContext* evidence) override;
    // The judges that write assessments.
    provider::Result<provider::AssessmentReply> assess(std::string_view prompt, provider::Transcript transcript,
                                                       const provider::EvidenceContext* evidence) override;
};

// The panel of `judges`, in configuration order. Fails (invalid input) when
// there is none, when a label is empty or holds anything but ASCII letters,
// digits, `_` and `-`, or when a label repeats an earlier judge's.
provider::Result<std::unique_ptr<provider::JudgePanel>> make_panel(
    std::vector<std::unique_ptr<provider::PanelJudge>> judges);

}  // namespace quorvel::panel
