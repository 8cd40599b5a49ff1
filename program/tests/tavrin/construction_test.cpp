/*
 * Checks how a Tavrin provider specification becomes a provider: whether it will run an external
 * program or work in-process, and whether the other settings arrive unchanged. Both tests build
 * through from_config and then inspect the settings of the concrete provider.
 */
#include <gtest/gtest.h>

#include "provider/construction.hpp"
#include "tavrin/tavrin_provider.hpp"

namespace quorvel::tavrin {
namespace {

config::ProviderSpec tavrin_spec(std::optional<std::string> bin, std::vector<std::string> mock_harness)
{
    // The fields that the tests do not vary get values other than an empty path and false, so a
    // setting lost on the way to the provider shows up.
    config::TavrinSpec spec;
    spec.bin = std::move(bin);
    spec.mock_harness = std::move(mock_harness);
    spec.judge_config = "judge.toml";
    spec.stream = true;
    return config::ProviderSpec{spec};
}

TEST(TavrinConstruction, RunsTheProgramWhenItIsNamedOrMockHarnessesNeedIt)
{
    const struct {
        std::string name;
        std::optional<std::string> bin;
        std::vector<std::string> mock_harness;
        std::string expected_bin;
    } rows[] = {
        {"a named program", "/opt/tavrin", {}, "/opt/tavrin"},
        {"mock harnesses only the program serves", std::nullopt, {"claude", "codex"}, "tavrin"},
    };
    for (const auto& row : rows) {
        auto built = provider::from_config(tavrin_spec(row.bin, row.mock_harness));
        ASSERT_TRUE(built) << row.name << ": " << built.error().to_string();
        // from_config returns the general provider type, so the cast also proves which class was
        // built. The pointer is borrowed from built and must not outlive it.
        const auto* tavrin = dynamic_cast<const TavrinProvider*>(built->get());
        ASSERT_NE(tavrin, nullptr) << row.name;
        EXPECT_EQ(tavrin->settings().bin, row.expected_bin) << row.name;
        EXPECT_EQ(tavrin->settings().mock_harness, row.mock_harness) << row.name;
        EXPECT_EQ(tavrin->settings().judge_config, std::filesystem::path("judge.toml")) << row.name;
        EXPECT_TRUE(tavrin->settings().stream) << row.name;
    }
}

TEST(TavrinConstruction, WithoutAProgramItRunsInProcess)
{
    auto built = provider::from_config(tavrin_spec(std::nullopt, {}));
    ASSERT_TRUE(built) << built.error().to_string();
    const auto* tavrin = dynamic_cast<const TavrinProvider*>(built->get());
    ASSERT_NE(tavrin, nullptr);
    // An unset bin is what marks the in-process mode, so it must not be filled with the default
    // name here.
    EXPECT_EQ(tavrin->settings().bin, std::nullopt);
}

}  // namespace
}  // namespace quorvel::tavrin
