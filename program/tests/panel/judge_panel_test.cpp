/*
 * Checks how a judge panel is built and how it spreads requests over its judges. TestPanel puts
 * recording fakes behind PanelJudge entries, hands them to panel::make_panel and keeps raw
 * pointers to them. A test scripts the fakes first, sends a request through the panel, then
 * compares the joined result with what reached the fakes. The panel owns the judges, so the
 * pointers hold only while it lives. The last test builds a panel from configuration instead and
 * looks at the resulting structure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_scripted_provider.hpp"
#include "panel/judge_panel.hpp"
#include "provider/construction.hpp"

namespace {

using namespace engine_test;
using provider::PanelJudge;

// A judge of a given kind that records how the panel called it.
class FakeJudge : public ScriptedProvider {
public:
    explicit FakeJudge(config::ProviderKind kind) : kind_(kind) {}

    config::ProviderKind kind() const override { return kind_; }
    void set_judge_label(std::string_view label) override { judge_labels.emplace_back(label); }
    // Exchanging with nullopt empties the slot, so a run is handed over once and a second call
    // gets nothing. The supervision test reads `run` afterwards to see that the panel has taken
    // it.
    std::optional<provider::JudgeRun> take_judge_run() override { return std::exchange(run, std::nullopt); }
    Result<provider::UserReply> play_user(std::string_view, provider::Transcript,
                                          std::optional<std::string_view> session) override
    {
        // The view is turned into an owned string, so the record outlives the caller's buffer. The
        // conversion between the two optionals is explicit, which emplace_back allows and
        // push_back would not.
        user_sessions.emplace_back(session);
        return provider::UserReply{"hi", std::nullopt, false};
    }
    Result<SupervisorReply> supervise(const provider::SupervisorRequest&, provider::Transcript,
                                      std::optional<std::string_view> session) override
    {
        supervisor_sessions.emplace_back(session);
        if (before_answer) {
            before_answer();
        }
        // The run id carries the session, so a test can tell which request produced it: session
        // `s-j1` gives `run-s-j1`, and no session gives `run-none`. It is stored after the hook,
        // so a hook that throws leaves `run` as it was.
        run = provider::JudgeRun{{}, "run-" + std::string(session.value_or("none")), {}, std::nullopt};
        return decision;
    }
    Result<report::JudgeVerdict> judge(const provider::JudgeQuery& query, provider::Transcript) override
    {
        // Recorded before the hook runs, so a judge that waits or throws still counts as asked.
        judge_queries.push_back(query);
        if (before_answer) {
            before_answer();
        }
        return answer;
    }
    Result<provider::AssessmentReply> assess(std::string_view prompt, provider::Transcript) override
    {
        assess_prompts.emplace_back(prompt);
        return provider::AssessmentReply{"text", std::nullopt};
    }

    std::vector<std::string> judge_labels;
    std::vector<std::optional<std::string>> user_sessions;
    std::vector<std::optional<std::string>> supervisor_sessions;
    std::optional<provider::JudgeRun> run;
    Result<SupervisorReply> decision = done_because("fine");
    Result<report::JudgeVerdict> answer = verdict(true, "ok");
    // Runs inside supervise and judge, on whatever thread the panel calls them from; an empty
    // function is skipped. State shared between the hooks of two judges therefore needs its own
    // lock.
    std::function<void()> before_answer;

private:
    config::ProviderKind kind_;
};

// A panel over fake judges of the given kinds, labelled j1, j2, ...; the
// fakes stay reachable through `fakes`.
struct TestPanel {
    // `kinds` must not be empty: the result of make_panel is dereferenced unchecked, and
    // make_panel refuses a panel without judges. The generated labels cannot be refused, being
    // distinct and made of `j` and digits.
    explicit TestPanel(std::vector<config::ProviderKind> kinds)
    {
        std::vector<std::unique_ptr<PanelJudge>> judges;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            auto fake = std::make_unique<FakeJudge>(kinds[i]);
            // The pointer has to be taken before the move below, which leaves `fake` null.
            fakes.push_back(fake.get());
            judges.push_back(std::make_unique<PanelJudge>("j" + std::to_string(i + 1),
                                                          std::string(config::provider_kind_name(kinds[i])),
                                                          panel::capabilities_of(kinds[i]), std::move(fake)));
        }
        panel = std::move(*panel::make_panel(std::move(judges)));
    }

    std::vector<FakeJudge*> fakes;
    std::unique_ptr<provider::JudgePanel> panel;
};

using Kind = config::ProviderKind;

TEST(JudgePanel, NeedsAJudge)
{
    auto made = panel::make_panel({});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), ProviderError::invalid("a judge panel needs at least one judge"));
}

TEST(JudgePanel, RefusesMalformedAndRepeatedLabels)
{
    // `error` is nullopt for a list that must be accepted. Otherwise it holds the text without the
    // `invalid input: ` prefix, which the loop adds when it compares to_string().
    struct Case {
        std::vector<std::string> labels;
        std::optional<std::string> error;
    };
    // The rows with a good label before a bad one show that labels after the first are checked
    // too, and `a`, `b`, `a` shows that a repeat is found when the two are not neighbours. Letters
    // outside ASCII are refused.
    const std::vector<Case> cases = {
        {{"x_1-Y"}, std::nullopt},
        {{"a", "b", "c"}, std::nullopt},
        {{""}, "judge label `` is not `[A-Za-z0-9_-]+`"},
        {{"a.b"}, "judge label `a.b` is not `[A-Za-z0-9_-]+`"},
        {{"a b"}, "judge label `a b` is not `[A-Za-z0-9_-]+`"},
        {{"\xc3\xa9t\xc3\xa9"}, "judge label `\xc3\xa9t\xc3\xa9` is not `[A-Za-z0-9_-]+`"},
        {{"ok", "bad/"}, "judge label `bad/` is not `[A-Za-z0-9_-]+`"},
        {{"a", "a"}, "judge label `a` is used by more than one judge"},
        {{"a", "b", "a"}, "judge label `a` is used by more than one judge"},
        // The character test of the first of two equal labels comes first.
        {{"b!", "b!"}, "judge label `b!` is not `[A-Za-z0-9_-]+`"},
    };
    for (const auto& test : cases) {
        std::vector<std::unique_ptr<PanelJudge>> judges;
        for (const auto& label : test.labels) {
            judges.push_back(std::make_unique<PanelJudge>(label, "command", panel::capabilities_of(Kind::command),
                                                          std::make_unique<FakeJudge>(Kind::command)));
        }
        auto made = panel::make_panel(std::move(judges));
        const std::string name = ::testing::PrintToString(test.labels);
        if (!test.error) {
            // The streamed made.error() is evaluated only when the expectation fails, so the error
            // of a successful result is not read.
            EXPECT_TRUE(made) << name << ": " << made.error().to_string();
            continue;
        }
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().to_string(), "invalid input: " + *test.error) << name;
        EXPECT_EQ(made.error(), ProviderError::invalid(*test.error)) << name;
    }
}

TEST(JudgePanel, TheFirstAbleJudgePlaysTheUserUnderItsOwnSession)
{
    // With several judges the label is appended to the session, so `s` reaches the first judge as
    // `s-j1`. A missing session stays missing instead of turning into a bare label.
    TestPanel two({Kind::command, Kind::command});
    ASSERT_TRUE(two.panel->play_user("p", {}, "s"));
    ASSERT_TRUE(two.panel->play_user("p", {}, std::nullopt));
    EXPECT_EQ(two.fakes[0]->user_sessions, (std::vector<std::optional<std::string>>{"s-j1", std::nullopt}));
    EXPECT_TRUE(two.fakes[1]->user_sessions.empty());
    EXPECT_TRUE(two.fakes[0]->judge_labels.empty()) << "playing the user sets no judge label";

    // A lone judge gets the session unchanged, with no label appended.
    TestPanel one({Kind::command});
    ASSERT_TRUE(one.panel->play_user("p", {}, "s"));
    EXPECT_EQ(one.fakes[0]->user_sessions, (std::vector<std::optional<std::string>>{"s"}));

    // The glisk judge cannot play the user, so the panel passes it over and the second judge is
    // the first able one.
    TestPanel linter_first({Kind::glisk, Kind::command});
    ASSERT_TRUE(linter_first.panel->play_user("p", {}, std::nullopt));
    EXPECT_EQ(linter_first.fakes[1]->user_sessions.size(), 1u);

    TestPanel linters({Kind::glisk, Kind::glisk});
    EXPECT_EQ(linters.panel->play_user("p", {}, "s").error(),
              ProviderError::invalid("no judge in the panel can play the user"));
}

TEST(JudgePanel, SupervisionAsksEveryJudgeAndKeepsTheirDecisions)
{
    TestPanel panel({Kind::glisk, Kind::command, Kind::tavrin});
    // One judge asks to continue while the two others keep the default of being done; the joined
    // decision is then to continue.
    panel.fakes[1]->decision = continue_with("fix it");
    auto joined = panel.panel->supervise({}, {}, "run7", nullptr);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(std::holds_alternative<provider::SupervisorContinue>(joined->decision));

    EXPECT_EQ(panel.fakes[0]->supervisor_sessions, (std::vector<std::optional<std::string>>{"run7-j1"}));
    EXPECT_EQ(panel.fakes[2]->supervisor_sessions, (std::vector<std::optional<std::string>>{"run7-j3"}));
    EXPECT_EQ(panel.fakes[0]->judge_labels, (std::vector<std::string>{"j1"}));
    EXPECT_TRUE(panel.fakes[1]->judge_labels.empty()) << "a command judge gets no label";
    EXPECT_EQ(panel.fakes[2]->judge_labels, (std::vector<std::string>{"j3"}));

    const auto& decisions = panel.panel->decisions();
    ASSERT_EQ(decisions.size(), 3u);
    EXPECT_EQ(decisions[0].judge, "j1");
    EXPECT_EQ(decisions[0].kind, "glisk");
    // The id shows both steps: the panel turns `run7` into `run7-j1` for this judge, and the fake
    // puts `run-` in front.
    EXPECT_EQ(decisions[0].run_id, "run-run7-j1") << "the run is taken right after the decision";
    EXPECT_EQ(decisions[1].decision, report::Decision::continue_);
    EXPECT_FALSE(panel.fakes[0]->run) << "taken under the lock";
}

TEST(JudgePanel, NumericJudgementsGoOnlyToJudgesThatScore)
{
    TestPanel mixed({Kind::glisk, Kind::tavrin});
    // Only the tavrin judge is given a numeric answer. The glisk fake keeps its boolean default,
    // which would not fit the numeric query if it were asked.
    mixed.fakes[1]->answer = report::JudgeVerdict{*report::JudgeValue::number(6), "good", std::nullopt};
    auto joined = mixed.panel->judge({"how good", report::JudgeKind::numeric, std::nullopt}, {}, nullptr);
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(joined->reason, "[j2] good");
    EXPECT_TRUE(mixed.fakes[0]->judge_queries.empty());

    // The boolean query does reach the glisk judge, whose count goes from 0 to 1. The second judge
    // still answers 6, and that mismatch fails the whole request rather than being dropped from
    // the join.
    auto boolean = mixed.panel->judge({"lints", report::JudgeKind::boolean, std::nullopt}, {}, nullptr);
    EXPECT_EQ(mixed.fakes[0]->judge_queries.size(), 1u);
    EXPECT_FALSE(boolean) << "a number answers the boolean query";

    TestPanel linters({Kind::glisk});
    EXPECT_EQ(linters.panel->judge({"x", report::JudgeKind::numeric, std::nullopt}, {}, nullptr).error(),
              ProviderError::invalid("no judge in the panel can score a number"));
    EXPECT_EQ(linters.panel->assess("what?", {}, nullptr).error(),
              ProviderError::invalid("no judge in the panel can write an assessment"));
}

TEST(JudgePanel, EvidenceFormsReachEveryJudge)
{
    TestPanel panel({Kind::command, Kind::command});
    const provider::EvidenceContext evidence{{}, {"out.txt"}, "/tree"};
    // Both requests carry the evidence, yet `judge_evidence` must end with exactly one entry per
    // judge. That the assessment arrived is seen from its prompt instead.
    ASSERT_TRUE(panel.panel->judge({"x", report::JudgeKind::boolean, std::nullopt}, {}, &evidence));
    ASSERT_TRUE(panel.panel->assess("what?", {}, &evidence));
    for (const FakeJudge* fake : panel.fakes) {
        EXPECT_EQ(fake->judge_evidence, (std::vector<provider::EvidenceContext>{evidence}));
        EXPECT_EQ(fake->assess_prompts, (std::vector<std::string>{"what?"}));
    }
}

TEST(JudgePanel, JudgesAnswerAtTheSameTimeAndAreJoinedInPanelOrder)
{
    // Each judge waits until both have started: asked one after the other,
    // the first would wait in vain.
    std::mutex lock;
    std::condition_variable changed;
    // `started` and `both_seen` are shared by the hooks of both judges and are changed only while
    // `lock` is held.
    int started = 0;
    bool both_seen = true;
    const auto meet = [&] {
        std::unique_lock hold(lock);
        ++started;
        changed.notify_all();
        // The time limit turns a panel that asks in sequence into a failed test instead of a hang:
        // the first judge would time out and store false, then the second would find `started` at
        // 2 and get true, but `&& both_seen` keeps the false. The wait stands on the left so that
        // it runs even when `both_seen` is already false.
        both_seen = changed.wait_for(hold, std::chrono::seconds(60), [&] { return started == 2; }) && both_seen;
    };
    TestPanel panel({Kind::command, Kind::command});
    panel.fakes[0]->answer = verdict(true, "first");
    panel.fakes[1]->answer = verdict(true, "second");
    panel.fakes[0]->before_answer = [&] {
        meet();
        // The sleep comes after meet() has released the lock, so it delays only the first judge.
        // The second will normally finish earlier, and a join in order of completion would put
        // `[j2]` in front.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // finish last
    };
    // The std::function holds a copy of `meet`, but the captures are references, so both judges
    // count in the same `started`.
    panel.fakes[1]->before_answer = meet;
    auto joined = panel.panel->judge({"x", report::JudgeKind::boolean, std::nullopt}, {}, nullptr);
    EXPECT_TRUE(both_seen);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->reason, "[j1] first; [j2] second");
}

TEST(JudgePanel, AnExceptionInAJudgeFailsTheRequest)
{
    TestPanel panel({Kind::command, Kind::command});
    // Only the second judge throws. The good answer of the first does not rescue the request, and
    // the error names the judge by label together with the exception's what() text.
    panel.fakes[1]->before_answer = [] { throw std::runtime_error("out of memory"); };
    auto joined = panel.panel->judge({"x", report::JudgeKind::boolean, std::nullopt}, {}, nullptr);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(),
              ProviderError::unclassified("judge", "judge `j2` stopped with an internal fault: out of memory"));
    // The judge's lock was released: the judge answers the next request.
    panel.fakes[1]->before_answer = nullptr;
    EXPECT_TRUE(panel.panel->judge({"x", report::JudgeKind::boolean, std::nullopt}, {}, nullptr));
}

TEST(JudgePanel, BuiltFromTheConfiguration)
{
    config::SplitSpec split;
    split.skill = std::make_unique<config::ProviderSpec>(config::ProviderSpec{config::CommandSpec{{"./agent"}}});
    split.judges.push_back(config::JudgeSpec{"strict", config::ProviderSpec{config::CommandSpec{{"./strict"}}}});
    // The nested split has a skill and a single judge of its own, and stands as the second judge
    // of the outer panel under the label `split`.
    config::SplitSpec nested;
    nested.skill = std::make_unique<config::ProviderSpec>(config::ProviderSpec{config::CommandSpec{{"./inner"}}});
    nested.judges.push_back(config::JudgeSpec{"command", config::ProviderSpec{config::CommandSpec{{"./c"}}}});
    split.judges.push_back(config::JudgeSpec{"split", config::ProviderSpec{std::move(nested)}});

    auto built = provider::from_config(config::ProviderSpec{std::move(split)});
    ASSERT_TRUE(built) << built.error().to_string();
    // `built` keeps ownership; the cast only gives access to the split's own methods and yields
    // null if another provider type was built.
    const auto* provider = dynamic_cast<provider::SplitProvider*>(built->get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->skill().kind(), Kind::command);
    const auto& judges = provider->panel().judges();
    ASSERT_EQ(judges.size(), 2u);
    EXPECT_EQ(judges[0]->label, "strict");
    EXPECT_EQ(judges[1]->label, "split");
    EXPECT_EQ(judges[1]->kind, "split");
    EXPECT_TRUE(judges[1]->capabilities.scores_numbers) << "a nested panel counts as able";
    EXPECT_TRUE(provider->is_command_backed());

    // With all three abilities off, a glisk judge is left out of playing the user, assessing and
    // numeric scoring, which the tests above rely on.
    EXPECT_EQ(panel::capabilities_of(Kind::glisk).plays_user, false);
    EXPECT_EQ(panel::capabilities_of(Kind::glisk).assesses, false);
    EXPECT_EQ(panel::capabilities_of(Kind::glisk).scores_numbers, false);
}

}  // namespace
