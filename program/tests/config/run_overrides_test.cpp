/*
 * Override values are gathered into a RunOverrides, from environment variables or from parsed
 * command-line arguments, and apply_overrides then writes the ones that are set into a Config.
 * Each member is optional, and unset means that the lower layer keeps its value. Precedence comes
 * purely from call order: the file is read first, the variables are applied next and the flags
 * last. The variables come from a map, so the tests do not touch the real process environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/run_overrides.hpp"

namespace {

using namespace quorvel::config;
using Env = std::map<std::string, std::string, std::less<>>;

// The transparent comparator of Env lets find take a string_view without building a string. A name
// missing from the map is reported as unset, which differs from a variable that is present but
// empty.
std::expected<RunOverrides, ConfigError> read(const Env& env)
{
    return RunOverrides::from_variables([&](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional(found->second);
    });
}

TEST(EnvOverrides, MaxTurns)
{
    struct Case {
        std::string value;
        std::optional<std::uint32_t> turns;  // nullopt: refused
    };
    // A leading plus is accepted, but blanks, a minus sign (even in `-0`), trailing characters and
    // a hexadecimal prefix are not. 4294967295 is the largest 32-bit value; one more is refused
    // rather than wrapped or clamped.
    const Case cases[] = {
        {"+5", 5}, {"0", 0}, {"4294967295", 4294967295u}, {" 5", std::nullopt}, {"-0", std::nullopt},
        {"5a", std::nullopt}, {"4294967296", std::nullopt}, {"+", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto overrides = read({{"QUORVEL_MAX_TURNS", c.value}});
        if (c.turns) {
            ASSERT_TRUE(overrides.has_value()) << c.value;
            EXPECT_EQ(overrides->max_turns, c.turns) << c.value;
        } else {
            ASSERT_FALSE(overrides.has_value()) << c.value;
            EXPECT_EQ(overrides.error().message,
                      "QUORVEL_MAX_TURNS must be a non-negative integer, got `" + c.value + "`");
        }
    }
}

TEST(EnvOverrides, Provider)
{
    struct Case {
        std::string value;
        std::optional<ProviderKind> kind;
    };
    // Names match without regard to case, but surrounding blanks are not trimmed, so ` command` is
    // refused.
    const Case cases[] = {
        {"SPLIT", ProviderKind::split}, {"Glisk", ProviderKind::glisk}, {"tavrin", ProviderKind::tavrin},
        {"claude", std::nullopt}, {" command", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto overrides = read({{"QUORVEL_PROVIDER", c.value}});
        if (c.kind) {
            ASSERT_TRUE(overrides.has_value()) << c.value;
            EXPECT_EQ(overrides->provider, c.kind) << c.value;
        } else {
            ASSERT_FALSE(overrides.has_value()) << c.value;
            EXPECT_EQ(overrides.error().message,
                      "QUORVEL_PROVIDER must be `tavrin`, `command`, or `split`, got `" + c.value + "`");
        }
    }
}

// Empty values and values that are not valid UTF-8 count as unset and raise no error, even for the
// two variables whose content is otherwise checked. 0xFF cannot occur in UTF-8, and 0xC3 is a lead
// byte with nothing after it. A single blank is real content and is kept.
TEST(EnvOverrides, UnsetEmptyAndNonUtf8AreSilent)
{
    const auto overrides = read({{"QUORVEL_MAX_TURNS", ""},
                                 {"QUORVEL_PROVIDER", "\xFF"},
                                 {"QUORVEL_TASK", "\xC3"},
                                 {"QUORVEL_PERSONA", " "},
                                 {"QUORVEL_SESSION", ""}});
    ASSERT_TRUE(overrides.has_value());
    EXPECT_FALSE(overrides->max_turns || overrides->provider || overrides->task || overrides->session);
    EXPECT_EQ(overrides->persona, " ");
    EXPECT_FALSE(overrides->artifacts.has_value());
}

// With two bad variables only one error comes back, and it must be the one for the turn limit.
TEST(EnvOverrides, MaxTurnsIsJudgedFirst)
{
    const auto overrides = read({{"QUORVEL_MAX_TURNS", "x"}, {"QUORVEL_PROVIDER", "y"}});
    ASSERT_FALSE(overrides.has_value());
    EXPECT_EQ(overrides.error().message, "QUORVEL_MAX_TURNS must be a non-negative integer, got `x`");
}

// Text values pass through without trimming or interpretation: ` sp ` keeps its blanks and `-`
// stays a plain dash at this stage.
TEST(EnvOverrides, TextsAreTakenUnchanged)
{
    const auto overrides = read({{"QUORVEL_JUDGE_CONFIG", "j.toml"}, {"QUORVEL_SKILL", "rel/skill"},
                                 {"QUORVEL_SYSTEM_PROMPT", " sp "}, {"QUORVEL_TASK", "-"},
                                 {"QUORVEL_DONE_WHEN", "dw"}, {"QUORVEL_SESSION", "s"}});
    ASSERT_TRUE(overrides.has_value());
    EXPECT_EQ(overrides->judge_config, "j.toml");
    EXPECT_EQ(overrides->skill, "rel/skill");
    EXPECT_EQ(overrides->system_prompt, " sp ");
    EXPECT_EQ(overrides->task, "-");
    EXPECT_EQ(overrides->done_when, "dw");
    EXPECT_EQ(overrides->session, "s");
}

TEST(PathList, Splits)
{
    struct Case {
        std::string list;
        std::vector<std::string> entries;
    };
    // Semicolons separate entries and empty entries vanish, so `;` gives no entries at all. Quotes
    // are removed and protect the semicolons inside them; a quote that is never closed runs to the
    // end of the text. Invalid bytes become U+FFFD, written here as EF BF BD.
    const Case cases[] = {
        {"a.txt;;\"b;c.txt\"", {"a.txt", "b;c.txt"}},
        {";", {}},
        {"x\"y\"z", {"xyz"}},
        {"\"open;rest", {"open;rest"}},
        {"bad\xFF;ok", {"bad\xEF\xBF\xBD", "ok"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_path_list(c.list), c.entries) << c.list;
    }
    // Unlike the other text variables, a path list with an invalid byte is not dropped: the byte
    // is replaced and the entry kept.
    const auto overrides = read({{"QUORVEL_ARTIFACTS", "a\xFF"}});
    ASSERT_TRUE(overrides.has_value());
    EXPECT_EQ(overrides->artifacts, std::vector<std::string>{"a\xEF\xBF\xBD"});
}

// Setting a persona creates the missing user section, with its other members left empty. Changing
// the provider kind replaces just that member, so `bin` from the file stays. An override that
// concerns no user setting must not create the section.
TEST(ApplyOverrides, ReplacesMembersAndCreatesUser)
{
    Config config;
    config.provider.bin = "b";
    RunOverrides env;
    env.persona = "tester";
    env.provider = ProviderKind::command;
    env.judge_config = "j";
    apply_overrides(config, std::move(env));
    ASSERT_TRUE(config.user.has_value());
    EXPECT_EQ(config.user->persona, "tester");
    EXPECT_TRUE(config.user->artifacts.empty());
    EXPECT_FALSE(config.user->done_when || config.user->max_turns || config.user->settle_on_noop);
    EXPECT_EQ(config.provider.kind, ProviderKind::command);
    EXPECT_EQ(config.provider.bin, "b");
    EXPECT_EQ(config.provider.judge_config, "j");

    Config untouched;
    RunOverrides only_task;
    only_task.task = "t";
    apply_overrides(untouched, std::move(only_task));
    EXPECT_FALSE(untouched.user.has_value());
    EXPECT_EQ(untouched.task, "t");
}

TEST(ApplyOverrides, FlagBeatsVariableBeatsFile)
{
    // Each call starts from a fresh file configuration with 3 turns. Calling apply_overrides for
    // the flags after the variables is what lets 7 win over 5; an unset layer changes nothing, so
    // 5 or 3 remains. Neither layer sets artifacts, so the list from the file must survive both.
    auto merged = [](std::optional<std::uint32_t> env, std::optional<std::uint32_t> flag) {
        auto config = Config::from_yaml_str("user:\n  max_turns: 3\n  artifacts: [keep]\n");
        RunOverrides env_layer;
        env_layer.max_turns = env;
        RunOverrides flag_layer;
        flag_layer.max_turns = flag;
        apply_overrides(*config, std::move(env_layer));
        apply_overrides(*config, std::move(flag_layer));
        EXPECT_EQ(config->user->artifacts, std::vector<std::string>{"keep"});
        return config->user->max_turns;
    };
    EXPECT_EQ(merged(5, 7), 7u);
    EXPECT_EQ(merged(5, std::nullopt), 5u);
    EXPECT_EQ(merged(std::nullopt, std::nullopt), 3u);
}

TEST(ApplyOverrides, EmptyArtifactListEmptiesTheFileList)
{
    auto config = Config::from_yaml_str("user:\n  artifacts: [a, b]\n");
    // `;` yields a list that is set but has no entries, and it replaces `[a, b]`. An unset
    // variable would have left the file's list alone.
    auto env = read({{"QUORVEL_ARTIFACTS", ";"}});
    apply_overrides(*config, std::move(*env));
    EXPECT_TRUE(config->user->artifacts.empty());
}

TEST(FlagOverrides, FromRunArgs)
{
    quorvel::cli::RunArgs args;
    // Without artifact arguments the override is unset rather than an empty list; otherwise each
    // run without that flag would wipe the list from the file.
    EXPECT_FALSE(RunOverrides::from_args(args).artifacts.has_value());
    args.artifacts = {"x", "y"};
    args.skill = "rel/skill";
    args.max_turns = 2;
    const auto overrides = RunOverrides::from_args(args);
    EXPECT_EQ(overrides.artifacts, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(overrides.skill, "rel/skill");
    EXPECT_EQ(overrides.max_turns, 2u);
}

}  // namespace
