/*
 * Checks how SplitProvider divides work between its skill and the judges of its panel. The helpers
 * wrap scripted providers into a split, which can itself serve as the skill or a judge of another
 * split. Calls go in at the outer provider, and the scripted ones show what arrived. The panel
 * here only holds judges and decisions, as its request methods return errors. Ownership moves into
 * the split, so a test that inspects a provider later takes its raw pointer first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_scripted_provider.hpp"
#include "provider/split_provider.hpp"

namespace {

using namespace engine_test;
using provider::PanelJudge;
using provider::SplitProvider;

// A panel whose requests are never made by these tests.
class IdlePanel : public provider::JudgePanel {
public:
    using JudgePanel::JudgePanel;
    // This and the other three requests return an error, so a test that reached the panel by
    // mistake would get a failed result instead of a made-up answer.
    provider::Result<provider::UserReply> play_user(std::string_view, provider::Transcript,
                                                    std::optional<std::string_view>) override
    {
        return std::unexpected(ProviderError::invalid("idle"));
    }
    provider::Result<SupervisorReply> supervise(const provider::SupervisorRequest&, provider::Transcript,
                                                std::optional<std::string_view>,
                                                const provider::EvidenceContext*) override
    {
        return std::unexpected(ProviderError::invalid("idle"));
    }
    provider::Result<report::JudgeVerdict> judge(const provider::JudgeQuery&, provider::Transcript,
                                                 const provider::EvidenceContext*) override
    {
        return std::unexpected(ProviderError::invalid("idle"));
    }
    provider::Result<provider::AssessmentReply> assess(std::string_view, provider::Transcript,
                                                       const provider::EvidenceContext*) override
    {
        return std::unexpected(ProviderError::invalid("idle"));
    }
};

// An empty `record_session` leaves the provider without records. Otherwise it gets one, labelled
// `own`, so a test can see whether the split replaced that label.
std::unique_ptr<ScriptedProvider> scripted(bool command_backed, std::string record_session = "")
{
    auto provider = std::make_unique<ScriptedProvider>();
    provider->command_backed = command_backed;
    if (!record_session.empty()) {
        provider::FinishedRunRecord record;
        record.session_id = record_session;
        record.judge = "own";
        provider->records.push_back(record);
    }
    return provider;
}

// Labels follow position: the first judge becomes `j1`, the second `j2`. The capabilities stay at
// their defaults, since no request is sent to this panel.
std::unique_ptr<SplitProvider> split(std::unique_ptr<provider::Provider> skill,
                                     std::vector<std::unique_ptr<provider::Provider>> judges)
{
    std::vector<std::unique_ptr<PanelJudge>> panel;
    for (std::size_t i = 0; i < judges.size(); ++i) {
        panel.push_back(std::make_unique<PanelJudge>("j" + std::to_string(i + 1), "command", provider::JudgeCapabilities{},
                                                     std::move(judges[i])));
    }
    return std::make_unique<SplitProvider>(std::move(skill), std::make_unique<IdlePanel>(std::move(panel)));
}

// Builds the vector by moving, because a braced initializer list would have to copy its elements
// and a unique_ptr cannot be copied. The fold over the comma operator keeps the order of the
// arguments, and with it the labels that split() gives out. Pointers to derived providers convert
// on the way in.
template <typename... P>
std::vector<std::unique_ptr<provider::Provider>> list(P... providers)
{
    std::vector<std::unique_ptr<provider::Provider>> out;
    (out.push_back(std::move(providers)), ...);
    return out;
}

TEST(SplitProvider, CommandBackedWhenEveryJudgeIs)
{
    struct Case {
        std::string name;
        std::unique_ptr<SplitProvider> provider;
        bool expected;
    };
    std::vector<Case> cases;
    // The skill's own flag has no say: here it is false and the answer is true, while in the next
    // case it is true and one judge makes the answer false.
    cases.push_back({"two command judges", split(scripted(false), list(scripted(true), scripted(true))), true});
    cases.push_back({"one judge that is not", split(scripted(true), list(scripted(true), scripted(false))), false});
    // A nested split is judged by its own judges in turn, so its false skill does not matter
    // either.
    cases.push_back({"a split judge whose judges all are",
                     split(scripted(false), list(split(scripted(false), list(scripted(true))), scripted(true))), true});
    cases.push_back({"a split judge with one that is not",
                     split(scripted(true), list(split(scripted(true), list(scripted(false))))), false});
    for (const auto& test : cases) {
        EXPECT_EQ(test.provider->is_command_backed(), test.expected) << test.name;
    }
}

TEST(SplitProvider, RecordsComeSkillFirstAndNameTheirJudge)
{
    // All three records start out labelled `own`. The skill's keeps that, while those of the
    // judges are relabelled `j1` and `j2` because there is more than one judge.
    const auto two = split(scripted(false, "skill"), list(scripted(true, "first"), scripted(true, "second")));
    const auto records = two->session_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].session_id, "skill");
    EXPECT_EQ(records[0].judge, "own");
    EXPECT_EQ(records[1].judge, "j1");
    EXPECT_EQ(records[2].session_id, "second");
    EXPECT_EQ(records[2].judge, "j2");

    // A single judge's records keep their own label.
    const auto one = split(scripted(false), list(scripted(true, "only")));
    // The skill has no record here, so index 0 is the judge's.
    EXPECT_EQ(one->session_records().at(0).judge, "own");
}

TEST(SplitProvider, HistorySessionGivesEachOfSeveralJudgesItsLabel)
{
    auto first = scripted(true);
    auto second = scripted(true);
    auto skill = scripted(false);
    // The pointers must be read before the moves below; the split owns the providers afterwards
    // and keeps them alive for the checks.
    auto* first_seen = first.get();
    auto* second_seen = second.get();
    auto* skill_seen = skill.get();
    auto provider = split(std::move(skill), list(std::move(first), std::move(second)));
    provider->set_history_session(provider::HistorySession{"quorvel", std::nullopt});
    // Clearing the session is passed on as nullopt, with no labelled session made up for the
    // judge.
    provider->set_history_session(std::nullopt);
    EXPECT_EQ(skill_seen->history_sessions[0], (provider::HistorySession{"quorvel", std::nullopt}));
    EXPECT_EQ(first_seen->history_sessions[0], (provider::HistorySession{"quorvel", "j1"}));
    EXPECT_EQ(second_seen->history_sessions[0], (provider::HistorySession{"quorvel", "j2"}));
    EXPECT_EQ(second_seen->history_sessions[1], std::nullopt);

    auto lone = scripted(true);
    auto* lone_seen = lone.get();
    auto single = split(scripted(false), list(std::move(lone)));
    // A lone judge gets the session as it is, so the label `m` from the caller survives instead of
    // becoming `j1`.
    single->set_history_session(provider::HistorySession{"quorvel", "m"});
    EXPECT_EQ(lone_seen->history_sessions[0], (provider::HistorySession{"quorvel", "m"}));
}

TEST(SplitProvider, WorkerRequestsFollowTheSkillChain)
{
    auto inner = scripted(true);
    inner->agent_state = report::ControlAddress{"s", "d", "c"};
    inner->on_respond = [](auto, auto) { return reply("from the inner skill"); };
    auto* inner_seen = inner.get();
    // The scripted skill sits two splits deep. Both respond and agent_control have to pass through
    // the outer and the inner split to reach it.
    auto outer = split(split(std::move(inner), list(scripted(true))), list(scripted(true)));
    const std::vector<report::Message> transcript;
    const auto answer = outer->respond(skill::SkillRef{}, transcript, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, "from the inner skill");
    EXPECT_EQ(inner_seen->respond_calls, 1);
    EXPECT_EQ(outer->agent_control(), (provider::ControlState{report::ControlAddress{"s", "d", "c"}}));
}

TEST(SplitProvider, DecisionsAreHandedOverOnceAndResetClearsThem)
{
    auto judge = scripted(true);
    judge->supervisor_state = provider::ControlUnavailable{"no server"};
    auto* judge_seen = judge.get();
    auto provider = split(scripted(false), list(std::move(judge)));
    report::JudgeDecision decision;
    decision.judge = "j1";
    // The decision is put into the panel directly, since IdlePanel's supervise records none.
    provider->panel().decisions().push_back(decision);
    EXPECT_EQ(provider->take_judge_decisions().size(), 1u);
    EXPECT_TRUE(provider->take_judge_decisions().empty());

    provider->panel().decisions().push_back(decision);
    // Resetting drops the decision that was not yet taken and is also passed on to the judge,
    // whose count becomes 1.
    provider->reset_run();
    EXPECT_TRUE(provider->take_judge_decisions().empty());
    EXPECT_EQ(judge_seen->resets, 1);
    // The supervisor's control state comes from the judge, not from the skill, and is still
    // reported after the reset.
    EXPECT_EQ(provider->supervisor_control(), (provider::ControlState{provider::ControlUnavailable{"no server"}}));
}

}  // namespace
