/*
 * The starter configuration text is read back through the ordinary parser and compared value by
 * value, so the template and the parser cannot drift apart unnoticed. A second test feeds the
 * parser separate snippets for keys that the template only mentions in comments. Both stop at
 * parsing: nothing is validated or resolved into a plan, so acceptance here covers names and
 * shapes, not whether a run could start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "starter_config.hpp"

namespace {

using quorvel::config::Config;
using quorvel::config::JudgeKind;
using quorvel::config::ProviderKind;

// The starter file that `init` writes must be a configuration this reader
// accepts, with the example values it shows.
TEST(StarterConfigReadBack, ReadsToItsExampleValues)
{
    const auto config = Config::from_yaml_str(quorvel::dispatch::STARTER_CONFIG);
    ASSERT_TRUE(config.has_value()) << config.error().message;

    EXPECT_EQ(config->provider.kind, ProviderKind::tavrin);
    EXPECT_EQ(config->provider.bin, "tavrin");
    EXPECT_EQ(config->provider.judge_config, "tavrin.judge.toml");
    // The final newline is part of the parsed value, here and in the persona below, so changing
    // how these texts are quoted in the template can break the comparison.
    EXPECT_EQ(config->system_prompt, "You are a senior engineer. Complete the task and keep tests green.\n");
    EXPECT_EQ(config->task, "Describe the task to complete here.");
    ASSERT_TRUE(config->user.has_value());
    EXPECT_EQ(config->user->persona,
              "You are a demanding tech lead reviewing the work. Push for tests and edge\n"
              "cases; do not accept \"done\" until you have verified it.\n");
    EXPECT_EQ(config->user->done_when, "the task is complete and all tests pass");
    // Differs from the fallback of 8 turns used when a plan is resolved, so this value has to come
    // from the template.
    EXPECT_EQ(config->user->max_turns, 12u);
    EXPECT_EQ(config->user->settle_on_noop, true);
    EXPECT_TRUE(config->user->artifacts.empty());
    EXPECT_EQ(config->session, "quorvel");
    ASSERT_EQ(config->evals.size(), 2u);
    EXPECT_EQ(config->evals[0].criterion, "the code compiles and tests pass");
    EXPECT_EQ(config->evals[0].kind, JudgeKind::boolean);
    EXPECT_FALSE(config->evals[0].scale.has_value());
    EXPECT_EQ(config->evals[1].criterion, "the change is well-scoped and readable");
    EXPECT_EQ(config->evals[1].kind, JudgeKind::numeric);
    // The scale is still the raw pair from the file; its bounds are not checked at this stage.
    EXPECT_EQ(config->evals[1].scale, (std::pair{1.0, 5.0}));
    EXPECT_FALSE(config->assessment.has_value());
}

// The template documents keys it leaves commented out; a user who uncomments
// them must get a file the reader accepts under those very names.
TEST(StarterConfigReadBack, KeysTheCommentsDocumentAreAccepted)
{
    struct Case {
        std::string name;
        std::string yaml;
    };
    // The snippets are written out by hand and not taken from the template, so a key renamed in
    // its comments has to be renamed here as well. They need no `task`, because that is demanded
    // only when a plan is resolved.
    const std::vector<Case> cases = {
        {"tavrin entry",
         "provider:\n"
         "  kind: tavrin\n"
         "  instructions: \"Run the tests yourself.\"\n"
         "  events: true\n"
         "  stream: true\n"
         "  control: true\n"
         "  mock_harness: [claude-code]\n"
         "skill: ./skills/my-skill\n"},
        {"command entry", "provider:\n  kind: command\n  command: [\"my-provider\", \"--flag\"]\n"},
        {"split with a panel",
         "provider:\n"
         "  kind: split\n"
         "  skill: {kind: tavrin}\n"
         "  allow_writable_judges: true\n"
         "  judges:\n"
         "    - kind: tavrin\n"
         "      judge_config: tavrin.judge.toml\n"
         "      label: reviewer\n"
         "    - kind: command\n"
         "      command: [\"my-judge\", \"--flag\"]\n"
         "    - kind: glisk\n"
         "      bin: glisk\n"
         "      config: glisk.yml\n"
         "      diff_base: origin/main\n"
         "      args: []\n"},
        {"split with one judge", "provider:\n  kind: split\n  skill: {kind: tavrin}\n  judge: {kind: tavrin}\n"},
    };
    for (const auto& row : cases) {
        const auto config = Config::from_yaml_str(row.yaml);
        // A failed row does not stop the loop, so one run lists every snippet that is refused.
        EXPECT_TRUE(config.has_value()) << row.name << ": " << (config ? "" : config.error().message);
    }
}

}  // namespace
