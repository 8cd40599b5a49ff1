/*
 * YAML text is parsed and resolved into a RunPlan, which is checked either for its exact refusal
 * or for its filled-in values. The refusal rows also fix the order of the steps: task, provider,
 * skill, evals, then whether a judge is able to give what is asked for. Judge postures come from a
 * stub, so permission files play no part. The accepted plans show which values are trimmed,
 * defaulted or taken as written.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/run_plan.hpp"

namespace {

using namespace quorvel::config;

// FIXTURES_DIR has to be supplied by the build as a string literal; the skill in this directory
// provides the name and text expected further down.
const std::string SKILL_DIR = std::string(FIXTURES_DIR) + "/config/skills/review";

// Answers read-only for each judge and discards warnings, so the writable-judge check cannot be
// the reason for a refusal here.
PostureAccess read_only_judges()
{
    return PostureAccess{[](const std::optional<std::filesystem::path>&, std::string_view)
                             -> std::expected<PostureMode, std::string> { return PostureMode{"read-only", "defaults"}; },
                         [](const std::string&) {}};
}

// The configuration is moved into resolve, so each call builds its own plan from fresh text.
std::expected<RunPlan, ConfigError> resolve_yaml(const std::string& yaml)
{
    auto config = Config::from_yaml_str(yaml);
    EXPECT_TRUE(config.has_value()) << yaml << ": " << config.error().message;
    return RunPlan::resolve(std::move(*config), read_only_judges());
}

TEST(RunPlanResolve, RefusesWithExactMessages)
{
    // Shared end of the messages for a panel in which no judge can give a number or prose; the row
    // adds the part that names what was asked for.
    const std::string no_capable =
        ", but no judge in `provider.judges` can score a number or write prose (that needs "
        "a `tavrin` or `command` judge)";
    const std::string linter_panel = "provider: {kind: split, skill: {}, judge: {kind: glisk}}\n";
    struct Case {
        std::string name;
        std::string yaml;
        std::string message;
    };
    // Rows with two faults show which is found first: a missing task hides a bad provider, and an
    // unreadable skill hides a bad eval. Among several bad evals the first in the list is named,
    // here `b` and not `c`. An eval without a `kind` is boolean, which is why its scale is
    // refused. With both a numeric eval and an assessment on a glisk panel, the numeric eval is
    // named.
    const Case cases[] = {
        {"no task", "session: s\n", "no task given: set `task:` in the config or pass `--task` (`-` for stdin)"},
        {"blank task", "task: '   '\n", "no task given: set `task:` in the config or pass `--task` (`-` for stdin)"},
        {"task checked before provider", "provider: {kind: command}\n",
         "no task given: set `task:` in the config or pass `--task` (`-` for stdin)"},
        {"provider error unchanged", "task: t\nprovider: {kind: command}\n",
         "provider kind `command` needs a non-empty `command`"},
        {"missing skill before bad eval",
         "task: t\nskill: /nonexistent/skill\nevals: [{criterion: c, scale: [1, 2]}]\n",
         "could not load skill `/nonexistent/skill`: invalid input: could not read `/nonexistent/skill/SKILL.md`: "
         "No such file or directory (os error 2)"},
        {"first failing eval", "task: t\nevals: [{criterion: a}, {criterion: b, scale: [1, 2]}, {criterion: c, scale: [1, 2]}]\n",
         "eval `b` is boolean but has a `scale` (only numeric evals take one)"},
        {"linter panel numeric", "task: t\n" + linter_panel + "evals: [{criterion: c, kind: numeric}]\n",
         "the config names a numeric eval" + no_capable},
        {"linter panel assessment", "task: t\n" + linter_panel + "assessment: summarise\n",
         "the config names an `assessment`" + no_capable},
        {"linter panel both", "task: t\n" + linter_panel + "assessment: x\nevals: [{criterion: c, kind: numeric}]\n",
         "the config names a numeric eval" + no_capable},
    };
    for (const Case& c : cases) {
        const auto plan = resolve_yaml(c.yaml);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error().message, c.message) << c.name;
    }
}

// An empty session falls back to `quorvel`. The system prompt is trimmed, but the task keeps its
// outer blanks, which matter only when the whole task is blank. Without a skill the plan gets one
// called `agent` in the current directory, with the prompt as its text.
TEST(RunPlanResolve, FillsDefaults)
{
    const auto plan = resolve_yaml("task: '  fix it  '\nsystem_prompt: '  Be brief.  '\nsession: ''\n");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->session, "quorvel");
    EXPECT_EQ(plan->max_turns, 8u);
    EXPECT_TRUE(plan->settle_on_noop);
    EXPECT_FALSE(plan->done_when.has_value());
    EXPECT_FALSE(plan->assessment.has_value());
    EXPECT_FALSE(plan->conversation.user.has_value());
    EXPECT_EQ(plan->conversation.task, "  fix it  ");
    EXPECT_EQ(plan->conversation.skill, (quorvel::skill::SkillRef{"agent", ".", "Be brief."}));
    EXPECT_EQ(plan->provider.kind(), ProviderKind::tavrin);
}

// Given values win even where they look like nothing: a session of one blank is kept, and 0 turns
// is not replaced by the default of 8.
TEST(RunPlanResolve, TakesTheUserSectionAndSkill)
{
    const auto plan = resolve_yaml("task: t\nsession: ' '\nsystem_prompt: Prompt\nskill: " + SKILL_DIR +
                                   "\nuser:\n  persona: p\n  max_turns: 0\n  settle_on_noop: false\n"
                                   "  done_when: done\n  artifacts: [a, b]\n"
                                   "evals: [{criterion: n, kind: numeric}]\nassessment: ' judge it '\n");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->session, " ");
    EXPECT_EQ(plan->max_turns, 0u);
    EXPECT_FALSE(plan->settle_on_noop);
    EXPECT_EQ(plan->done_when, "done");
    ASSERT_TRUE(plan->conversation.user.has_value());
    EXPECT_EQ(plan->conversation.user->persona, "p");
    EXPECT_EQ(plan->conversation.user->artifacts, (std::vector<std::string>{"a", "b"}));
    // The turn limit appears both on the plan and in the user section, and the two must agree.
    EXPECT_EQ(plan->conversation.user->max_turns, 0u);
    EXPECT_EQ(plan->assessment, " judge it ");
    // The system prompt comes first and the skill's own text follows after one blank line.
    EXPECT_EQ(plan->conversation.skill,
              (quorvel::skill::SkillRef{"reviewer", SKILL_DIR, "Prompt\n\nRead the diff and point out risks."}));
    ASSERT_EQ(plan->evals.size(), 1u);
    EXPECT_EQ(plan->evals[0].numeric->max, 10.0);
}

// A glisk judge is enough for a boolean eval. The blank assessment counts as none, so it ends up
// unset and does not call for a judge that can write prose.
TEST(RunPlanResolve, LinterPanelWithoutNumbersOrProse)
{
    const auto plan = resolve_yaml(
        "task: t\nprovider: {kind: split, skill: {}, judge: {kind: glisk}}\nassessment: '  '\nevals: [{criterion: b}]\n");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_FALSE(plan->assessment.has_value());
}

}  // namespace
