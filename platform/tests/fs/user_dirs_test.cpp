/*
 * Sets environment variables and checks which folder the look-ups for configuration, local data
 * and home settle on. The first two try a Windows-named variable, then an XDG one, then a path
 * below HOME, and an empty value counts as unset. The home look-up alone is shown falling back to
 * the user's account entry.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "fs/user_dirs.hpp"

using test_support::ScopedEnv;
namespace {

using platform::fs::config_dir;
using platform::fs::local_data_dir;
using Path = std::optional<std::filesystem::path>;

// nullopt leaves a variable unset and "" sets it to nothing; the rows need both, as the two must
// give the same result.
struct Vars {
    std::optional<std::string> primary;  // APPDATA or LOCALAPPDATA
    std::optional<std::string> xdg;      // XDG_CONFIG_HOME or XDG_STATE_HOME
    std::optional<std::string> home;
};

struct Row {
    const char* name;
    Vars vars;
    Path config;
    Path local;
};

TEST(UserDirs, FirstNonEmptyVariableWins)
{
    // The two results differ only when HOME decides, since each adds its own subfolder there and
    // takes the other variables as they are.
    const Row rows[] = {
        {"the Windows-named variable first", {"/w", "/x", "/h"}, "/w", "/w"},
        {"empty falls through to XDG", {"", "/x", "/h"}, "/x", "/x"},
        {"unset falls through to XDG", {std::nullopt, "/x", "/h"}, "/x", "/x"},
        {"then the home directory", {"", "", "/h"}, "/h/.config", "/h/.local/state"},
        {"nothing set", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"all empty", {"", "", ""}, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        ScopedEnv env;
        env.set("APPDATA", row.vars.primary);
        env.set("LOCALAPPDATA", row.vars.primary);
        env.set("XDG_CONFIG_HOME", row.vars.xdg);
        env.set("XDG_STATE_HOME", row.vars.xdg);
        env.set("HOME", row.vars.home);
        EXPECT_EQ(config_dir(), row.config) << row.name;
        EXPECT_EQ(local_data_dir(), row.local) << row.name;
    }
}

TEST(UserDirs, HomeFromVariableElseAccount)
{
    ScopedEnv env;
    env.set("HOME", "/somewhere/else");
    EXPECT_EQ(platform::fs::home_dir(), std::filesystem::path("/somewhere/else"));
    // With the same empty HOME the table above expects no configuration folder, yet here a home
    // must still be found.
    env.set("HOME", "");
    // The account entry of the user running the tests; it has some home.
    const auto home = platform::fs::home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
}

}  // namespace
