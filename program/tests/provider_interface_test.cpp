/*
 * Checks the provider layer's small conversions and its refusals: action events turned into tool
 * events, replay of stored events, error texts, construction from bad specs, and the choice of a
 * judge configuration file. The tests are independent of each other and mostly run a table of
 * cases through one function. Error texts are compared whole, so a changed word or a doubled
 * prefix fails. Only the configuration file test touches the disk, inside a scratch directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "provider/construction.hpp"
#include "provider/tool_event_adapter.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvel;
using provider::ActionEvent;
using provider::ProviderError;

// Fills the fields that the adapter should carry over, plus `started_at`, which has no counterpart
// in the expected tool event. Only kind and index vary.
ActionEvent action(std::string kind, std::uint64_t index)
{
    ActionEvent event;
    event.kind = std::move(kind);
    event.index = index;
    event.name = "Bash";
    event.input = nlohmann::ordered_json{{"command", "ls"}};
    event.output = "a\nb";
    event.tool_call_id = "call-1";
    event.started_at = "2026-01-01T00:00:00.000Z";
    return event;
}

TEST(ToolEventAdapter, OnlyToolCallsAndResultsConvert)
{
    // `Tool_call` shows that the kind is compared with regard to case.
    const std::vector<std::pair<std::string, bool>> kinds = {
        {"tool_call", true}, {"tool_result", true}, {"Tool_call", false}, {"message", false}, {"reasoning", false},
    };
    for (const auto& [kind, converts] : kinds) {
        std::vector<report::ToolEvent> handed;
        // The callback returns true for whatever it gets, so a false from the adapter means the
        // event was turned away before the callback, which the empty `handed` confirms.
        auto adapter = provider::tool_event_adapter([&](const report::ToolEvent& event) {
            handed.push_back(event);
            return true;
        });
        EXPECT_EQ(adapter(action(kind, 4)), converts) << kind;
        ASSERT_EQ(handed.size(), converts ? 1u : 0u) << kind;
        if (converts) {
            const report::ToolEvent expected{kind, "Bash", nlohmann::ordered_json{{"command", "ls"}}, "a\nb", 4, "call-1"};
            EXPECT_EQ(handed[0], expected) << kind;
        }
    }
}

TEST(ToolEventAdapter, ReplayStopsWhereTheCallbackAsks)
{
    std::vector<report::ToolEvent> events;
    for (std::uint64_t i = 0; i < 3; ++i) {
        events.push_back(report::ToolEvent{"tool_call", std::nullopt, std::nullopt, std::nullopt, i, std::nullopt});
    }
    std::vector<std::uint64_t> handed;
    // Returning true asks the replay to stop. Index 0 gives false and it goes on, index 1 gives
    // true and it ends; that event has already been handed over, and index 2 is not reached.
    provider::replay_tool_events(events, [&](const report::ToolEvent& event) {
        handed.push_back(event.index);
        return event.index == 1;
    });
    EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 1}));
}

TEST(ProviderError, DisplayAndRefusals)
{
    const std::string tail =
        "; it takes part only in the per-turn supervisor decision and boolean judgements, as one judge of a "
        "`SplitProvider` panel";
    // The first two rows expect the same text, because the quota kind is kept out of the message.
    // The refusals differ only in the phrase passed in, with the shared tail after it.
    const std::vector<std::pair<ProviderError, std::string>> cases = {
        {ProviderError::unclassified("tavrin:judge", "evidence tool retry limit exhausted"),
         "provider error (tavrin:judge): evidence tool retry limit exhausted"},
        {ProviderError::with_kind("tavrin:judge", "evidence tool retry limit exhausted",
                                  provider::ProviderErrorKind::quota),
         "provider error (tavrin:judge): evidence tool retry limit exhausted"},
        {provider::judge_only_refusal("runs no agent turn"), "invalid input: an glisk judge runs no agent turn" + tail},
        {provider::judge_only_refusal("cannot play the simulated user"),
         "invalid input: an glisk judge cannot play the simulated user" + tail},
        {provider::judge_only_refusal("writes no assessment"), "invalid input: an glisk judge writes no assessment" + tail},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
    }
}

TEST(ProviderConstruction, RefusalsBecomeConfigurationErrors)
{
    struct Case {
        std::string name;
        config::ProviderSpec spec;
        std::string message;
    };
    // Wraps a skill and its judges in a split spec, so that a broken part sits one level below the
    // spec being built.
    auto split_of = [](config::ProviderSpec skill, std::vector<config::JudgeSpec> judges) {
        config::SplitSpec split;
        split.skill = std::make_unique<config::ProviderSpec>(std::move(skill));
        split.judges = std::move(judges);
        return config::ProviderSpec{std::move(split)};
    };
    std::vector<config::JudgeSpec> judges;
    judges.push_back(config::JudgeSpec{"a", config::ProviderSpec{config::GliskSpec{"", {}, {}, {}}}});
    std::vector<Case> cases;
    cases.push_back({"empty command", config::ProviderSpec{config::CommandSpec{}},
                     "config error: invalid input: provider command is empty"});
    cases.push_back({"empty glisk bin", config::ProviderSpec{config::GliskSpec{"", {}, {}, {}}},
                     "config error: invalid input: glisk `bin` is empty"});
    // The `config error: ` prefix must appear once, although the failure passes from the skill's
    // construction through that of the split.
    cases.push_back({"a nested failure comes out once, unchanged",
                     split_of(config::ProviderSpec{config::CommandSpec{}}, {}),
                     "config error: invalid input: provider command is empty"});
    // The skill has a command and can be built, so the error has to come from the judge. Its text
    // is the same as for a glisk spec on its own and does not mention the judge's label.
    cases.push_back({"a judge failure after a good skill",
                     split_of(config::ProviderSpec{config::CommandSpec{{"x"}}}, std::move(judges)),
                     "config error: invalid input: glisk `bin` is empty"});
    for (const auto& test : cases) {
        const auto built = provider::from_config(test.spec);
        ASSERT_FALSE(built.has_value()) << test.name;
        EXPECT_EQ(built.error().to_string(), test.message) << test.name;
    }
}

TEST(ProviderConstruction, JudgeConfigDefaultsToARegularFileBesideTheRun)
{
    namespace fs = std::filesystem;
    const test_support::ScratchDir root;
    const fs::path with_file = root / "file";
    const fs::path with_dir = root / "dir";
    const fs::path with_link = root / "link";
    const fs::path empty = root / "empty";
    for (const auto& dir : {with_file, with_dir, with_link, empty}) {
        fs::create_directories(dir);
    }
    // The temporary stream creates the file and closes it at the end of the statement, before the
    // link to it is made.
    std::ofstream(with_file / "tavrin.judge.toml") << "";
    fs::create_directory(with_dir / "tavrin.judge.toml");
    fs::create_symlink(with_file / "tavrin.judge.toml", with_link / "tavrin.judge.toml");

    // A configured path is returned as given, even though the directory holds no such file. The
    // default comes back as the bare file name, not joined with the directory. A symbolic link is
    // followed, so it counts when its target is a regular file, while a directory of that name
    // does not.
    const std::vector<std::tuple<std::string, std::optional<std::string>, fs::path, std::optional<std::string>>> cases = {
        {"configured path wins", "judges.toml", empty, "judges.toml"},
        {"regular file", std::nullopt, with_file, "tavrin.judge.toml"},
        {"link to a regular file", std::nullopt, with_link, "tavrin.judge.toml"},
        {"a directory of that name", std::nullopt, with_dir, std::nullopt},
        {"nothing there", std::nullopt, empty, std::nullopt},
    };
    for (const auto& [name, configured, directory, expected] : cases) {
        EXPECT_EQ(provider::judge_config_for(configured, directory), expected) << name;
    }
}

}  // namespace
