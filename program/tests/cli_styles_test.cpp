/*
 * Tables of cases fix two command-line helpers: the decision to color output, and the guess at
 * which known name a mistyped word meant. The environment comes from a map behind a lookup
 * function, so the variables of the shell that runs the tests play no part. Each row is checked
 * with EXPECT and prints its label or typed word, so one wrong row does not hide the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/styles.hpp"
#include "cli/suggest.hpp"

namespace {

using namespace quorvel::cli;

struct ColorCase {
    std::string name;
    bool terminal;
    std::map<std::string, std::string> env;
    bool expected;
};

TEST(CliColor, EnvironmentAndTerminalDecideTogether)
{
    // Together the rows fix an order: a non-empty NO_COLOR beats CLICOLOR_FORCE=1, which in turn
    // beats a missing terminal. CLICOLOR=1 makes up for a missing TERM, but not for a missing
    // terminal.
    const std::vector<ColorCase> cases = {
        {"plain terminal", true, {{"TERM", "xterm-256color"}}, true},
        {"pipe", false, {{"TERM", "xterm-256color"}}, false},
        {"NO_COLOR wins on a terminal", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {"NO_COLOR wins over force", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
        {"empty NO_COLOR is ignored", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
        {"force on a pipe", false, {{"CLICOLOR_FORCE", "1"}}, true},
        {"force set to 0 does not force", false, {{"CLICOLOR_FORCE", "0"}}, false},
        {"CLICOLOR 0 turns it off", true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
        {"CLICOLOR 1 keeps it on", true, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, true},
        {"CLICOLOR 1 without TERM", true, {{"CLICOLOR", "1"}}, true},
        {"CLICOLOR 1 still needs a terminal", false, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, false},
        {"dumb terminal", true, {{"TERM", "dumb"}}, false},
        {"no TERM", true, {}, false},
        {"no TERM under CI", true, {{"CI", "true"}}, true},
    };
    for (const auto& row : cases) {
        // An absent variable gives nullopt and one set to nothing gives an empty string, so the
        // empty NO_COLOR row arrives as set but empty.
        const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            const auto it = row.env.find(std::string(name));
            if (it == row.env.end()) {
                return std::nullopt;
            }
            return it->second;
        };
        EXPECT_EQ(color_enabled(row.terminal, env), row.expected) << row.name;
    }
}

struct SuggestCase {
    std::string typed;
    std::optional<std::string> expected;
};

TEST(CliSuggest, ProposesOnlyLikelyTypos)
{
    const std::vector<std::string_view> names = {"run", "watch", "init", "schema", "help"};
    const std::vector<SuggestCase> cases = {
        {"rnu", "run"},      {"wach", "watch"},   {"sceham", "schema"}, {"INIT", "init"},
        {"hlep", "help"},    {"deploy", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& row : cases) {
        const auto match = closest_match(row.typed, names);
        EXPECT_EQ(match ? std::optional<std::string>(*match) : std::nullopt, row.expected) << row.typed;
    }
}

}  // namespace
