// Laying one configuration layer over another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.hpp"

using config_test::read_ok;
using namespace tavrin_core::domain::config;

namespace {

// The three texts are TOML. `merged` goes through the same reader as the other two, so rows
// compare records rather than text, and key order or spacing in it carries no weight.
struct Case {
    const char* name;
    const char* base;
    const char* overlay;
    const char* merged;
};

}  // namespace

// Presence in the overlay decides, not how large or full the value is: `timeout = 0` beats 5, and
// `allowed_tools = []` beats a list of three. Hook entries are not matched up or appended, so one
// overlay entry replaces both base entries, while `env` is joined by key. `extends` is missing
// from the result even when both sides set it, or when the other side is empty.
TEST(ConfigMerge, OverlayWinsWhereItSaysSomething)
{
    const std::vector<Case> cases = {
        {"onto the empty record", "", "model = \"m\"\nextends = \"b.toml\"\nbypass = false\n",
         "model = \"m\"\nbypass = false\n"},
        {"the empty record onto one", "model = \"m\"\nextends = \"b.toml\"\n", "", "model = \"m\"\n"},
        {"extends is always dropped", "extends = \"a.toml\"\n", "extends = \"b.toml\"\n", ""},
        {"single values", "model = \"a\"\ntimeout = 5\nmode = \"plan\"\n", "timeout = 0\nmode = \"auto\"\n",
         "model = \"a\"\ntimeout = 0\nmode = \"auto\"\n"},
        {"an empty list replaces a full one", "allowed_tools = [\"a\", \"b\", \"c\"]\n", "allowed_tools = []\n",
         "allowed_tools = []\n"},
        {"hook entries are replaced whole",
         "[[hooks]]\ncommand = \"one\"\n[[hooks]]\ncommand = \"two\"\n", "[[hooks]]\ncommand = \"three\"\n",
         "[[hooks]]\ncommand = \"three\"\n"},
        {"env merges key by key", "[env]\nA = \"1\"\nB = \"2\"\n", "[env]\nB = \"3\"\nC = \"4\"\n",
         "[env]\nA = \"1\"\nB = \"3\"\nC = \"4\"\n"},
    };
    // `read_ok` throws on text the reader refuses, so a mistyped row ends the test with an
    // exception instead of comparing half-read records.
    for (const Case& c : cases) {
        EXPECT_EQ(FileConfig::merge(read_ok(c.base), read_ok(c.overlay)), read_ok(c.merged)) << c.name;
    }
}

// `all` and `harnesses` act as one setting. An overlay that sets either one clears both from the
// base, so `all = false` over `["codex"]` leaves no list behind. If only the overlay's own key
// were replaced, the result could hold a pair that neither file wrote. `exclude` merges by itself:
// `["crush"]` replaces `["goose"]` and the base `all` stays.
TEST(ConfigMerge, AllAndHarnessesComeFromOneSide)
{
    const std::vector<Case> cases = {
        {"all drops the base list", "harnesses = [\"codex\", \"qwen\"]\n", "all = true\n", "all = true\n"},
        {"a list drops the base all", "all = true\n", "harnesses = [\"codex\"]\n", "harnesses = [\"codex\"]\n"},
        {"all false drops the base list", "harnesses = [\"codex\"]\n", "all = false\n", "all = false\n"},
        {"exclude is not part of the pair", "all = true\nexclude = [\"goose\"]\n", "exclude = [\"crush\"]\n",
         "all = true\nexclude = [\"crush\"]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileConfig::merge(read_ok(c.base), read_ok(c.overlay)), read_ok(c.merged)) << c.name;
    }
}

// Labels merge by key like `env`: base `team = "x"` under an overlay with `team` and `run` gives
// `y` and `z`. A map present on one side only passes through unchanged, and that includes an empty
// one.
TEST(ConfigMerge, HistoryLabels)
{
    const std::vector<Case> cases = {
        {"absent on both sides", "", "", ""},
        {"base only", "[history_labels]\nteam = \"x\"\n", "", "[history_labels]\nteam = \"x\"\n"},
        {"overlay only", "", "[history_labels]\nteam = \"x\"\n", "[history_labels]\nteam = \"x\"\n"},
        {"key by key", "[history_labels]\nteam = \"x\"\n", "[history_labels]\nteam = \"y\"\nrun = \"z\"\n",
         "[history_labels]\nrun = \"z\"\nteam = \"y\"\n"},
        {"an empty map is set", "", "history_labels = {}\n", "history_labels = {}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileConfig::merge(read_ok(c.base), read_ok(c.overlay)), read_ok(c.merged)) << c.name;
    }
}

// Merging descends through harness id, variant name and then field, so an overlay that sets only
// `args` keeps the base `model`. `settings` is the point where descent stops: `x = 1` is lost once
// the overlay has a `settings` table of its own. `unset_env` breaks the rule that an empty list
// replaces a full one, because the reader gives the same record for an empty and an absent
// `unset_env`. Only a non-empty list can therefore replace the base one.
TEST(ConfigMerge, HarnessAndVariantTablesMergeFieldByField)
{
    const std::vector<Case> cases = {
        {"harness fields", "[harness.codex]\nmodel = \"m1\"\nargs = [\"--a\"]\n",
         "[harness.codex]\nargs = [\"--b\"]\n", "[harness.codex]\nmodel = \"m1\"\nargs = [\"--b\"]\n"},
        {"tables on one side only", "[harness.codex]\nmodel = \"m1\"\n", "[harness.qwen]\nbin = \"q\"\n",
         "[harness.codex]\nmodel = \"m1\"\n[harness.qwen]\nbin = \"q\"\n"},
        {"settings are replaced whole", "[harness.qwen.settings]\nx = 1\ny = 2\n",
         "[harness.qwen.settings]\ny = 3\n", "[harness.qwen.settings]\ny = 3\n"},
        {"variant fields and env",
         "[harness.codex.variant.fast]\nmodel = \"a\"\nenv = { K = \"1\" }\n",
         "[harness.codex.variant.fast]\nenv = { L = \"2\" }\n",
         "[harness.codex.variant.fast]\nmodel = \"a\"\nenv = { K = \"1\", L = \"2\" }\n"},
        {"a variant without unset_env keeps the base list",
         "[harness.codex.variant.fast]\nunset_env = [\"A\"]\n", "[harness.codex.variant.fast]\nmodel = \"m\"\n",
         "[harness.codex.variant.fast]\nunset_env = [\"A\"]\nmodel = \"m\"\n"},
        {"an empty unset_env keeps the base list", "[harness.codex.variant.fast]\nunset_env = [\"A\"]\n",
         "[harness.codex.variant.fast]\nunset_env = []\n", "[harness.codex.variant.fast]\nunset_env = [\"A\"]\n"},
        {"a non-empty unset_env replaces it", "[harness.codex.variant.fast]\nunset_env = [\"A\"]\n",
         "[harness.codex.variant.fast]\nunset_env = [\"B\"]\n", "[harness.codex.variant.fast]\nunset_env = [\"B\"]\n"},
        {"names differing in case are two variants", "[harness.codex.variant.fast]\nmodel = \"a\"\n",
         "[harness.codex.variant.Fast]\nmodel = \"b\"\n",
         "[harness.codex.variant.fast]\nmodel = \"a\"\n[harness.codex.variant.Fast]\nmodel = \"b\"\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileConfig::merge(read_ok(c.base), read_ok(c.overlay)), read_ok(c.merged)) << c.name;
    }
}
