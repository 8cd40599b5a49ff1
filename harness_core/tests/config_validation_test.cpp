// The rules a configuration must keep beyond what its reader checks, and the
// order in which they are reported.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "domain/config/env_var_name.hpp"

using config_test::read_ok;
using namespace tavrin_core::domain::config;

namespace {

// Closing part of the unknown-id messages, with the ids in a fixed order. The same eight ids make
// up the table in FieldsEachHarnessFileCanTake, so a new harness changes both.
const std::string known =
    "valid ids: claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";
// One text for a bad name wherever it stands; it tells neither the variable nor the table.
const std::string bad_env_name = "environment variable names must match [A-Za-z_][A-Za-z0-9_]*";

// The first broken rule's message, or "" when the file is valid.
std::string validated(std::string_view text)
{
    // The text passes through read_ok first, so a case must be TOML that the reader itself
    // accepts; what is compared is the verdict of validate() alone. It reports one message, not a
    // list, and the empty string can stand for success because no rule's message is empty.
    auto valid = read_ok(text).validate();
    return valid ? std::string() : valid.error();
}

// `toml` turns into a string view that ends at the first NUL, so a text cannot carry a raw NUL
// byte.
struct Case {
    const char* name;
    const char* toml;
    std::string message;  // "" when the configuration is valid
};

void expect_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(validated(c.toml), c.message) << c.name;
    }
}

}  // namespace

// Each row breaks at least two rules and expects the message of the earlier one. Read downwards
// they form a chain: env_file, the `all` and `harnesses` pair, ids, hooks, harness tables,
// variable names, variant names in selectors. The first row breaks three at once. Moving a check
// within validate() therefore shows up here even when each rule still works by itself.
TEST(ConfigValidation, FirstBrokenRuleWins)
{
    expect_cases({
        {"env_file before the pair and the ids",
         "all = true\nharnesses = [\"nope\"]\n[harness.codex.variant.fast]\nenv_file = \"\"\n",
         "variant `env_file` must be a non-empty path without NUL"},
        {"pair before the ids", "all = true\nharnesses = [\"nope\"]\n",
         "`all = true` and `harnesses` are mutually exclusive"},
        {"ids before the hooks", "exclude = [\"nope\"]\n[[hooks]]\ncommand = \" \"\n",
         "unknown harness id `nope`. " + known},
        {"hooks before the harness tables",
         "[[hooks]]\ncommand = \"\"\n[harness.claude-code]\nsettings = 1\n",
         "a `[[hooks]]` entry needs a non-empty `command`"},
        {"tables before the names", "[env]\nBAD-NAME = \"x\"\n[harness.claude-code]\nhooks = \"x\"\n",
         "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)"},
        {"names before the selector variants", "harnesses = [\"codex:\"]\n[env]\nBAD-NAME = \"x\"\n",
         bad_env_name},
    });
}

// A selector is split at its colon and both parts are checked: `claude:fast` fails for the id
// `claude`, `claude-code:` for an empty variant name. A table key is not split, so
// `claude-code:fast` is unknown as a whole. A well-formed variant passes even if no table defines
// it. For the pair rule, a `harnesses` list counts as given even when empty, while `all = false`
// does not conflict with one.
TEST(ConfigValidation, SelectionAndHarnessIds)
{
    expect_cases({
        {"all with an empty list", "all = true\nharnesses = []\n",
         "`all = true` and `harnesses` are mutually exclusive"},
        {"all false with a list", "all = false\nharnesses = [\"codex\"]\n", ""},
        {"a variant selector", "harnesses = [\"claude-code:fast\"]\n", ""},
        {"a variant that no table defines", "harnesses = [\"codex:nightly\"]\n", ""},
        {"a bare colon", "harnesses = [\"claude-code:\"]\n",
         "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
        {"exclude names the base id only", "exclude = [\"claude:fast\"]\n", "unknown harness id `claude`. " + known},
        {"a table key is taken whole", "[harness.\"claude-code:fast\"]\n",
         "unknown harness id `claude-code:fast`. " + known},
        {"ids keep their case", "harnesses = [\"Codex\"]\n", "unknown harness id `Codex`. " + known},
        {"a bad variant part of exclude", "exclude = [\"codex:_x\"]\n",
         "invalid harness variant name `_x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
    });
}

// A command counts as empty when it holds nothing but blanks, and U+00A0 is one of them; blanks
// around real text are accepted. Unlike the top-level `harnesses`, the list in a hook takes base
// ids only.
TEST(ConfigValidation, HookEntries)
{
    expect_cases({
        {"blanks and tabs only", "[[hooks]]\ncommand = \" \\t \"\n", "a `[[hooks]]` entry needs a non-empty `command`"},
        {"a no-break space only", "[[hooks]]\ncommand = \"\\u00A0\"\n",
         "a `[[hooks]]` entry needs a non-empty `command`"},
        {"a variant selector", "[[hooks]]\ncommand = \"x\"\nharnesses = [\"codex:fast\"]\n",
         "`[[hooks]].harnesses` accepts base harness ids, not variant selector `codex:fast`; variants share one "
         "synced harness config"},
        {"an unknown id", "[[hooks]]\ncommand = \"x\"\nharnesses = [\"nope\"]\n",
         "unknown harness id `nope`. " + known},
        {"a usable entry", "[[hooks]]\ncommand = \" run.sh \"\nharnesses = [\"claude-code\"]\n", ""},
    });
}

// The reader lets `settings` and `hooks` through with any TOML kind, and the shape is judged here.
// An array of tables is still an array, so `[[harness.claude-code.hooks]]` is refused. The rows
// use claude-code because it can take both fields; elsewhere the delivery rule could answer first.
// `hooks` is reported before `settings` although the last row writes them the other way round.
TEST(ConfigValidation, RawValuesMustBeTables)
{
    expect_cases({
        {"settings as an array", "[harness.claude-code]\nsettings = [1]\n",
         "`settings` for harness `claude-code` must be a table (e.g. `[harness.claude-code.settings]`)"},
        {"hooks as an array of tables", "[[harness.claude-code.hooks]]\nx = 1\n",
         "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)"},
        {"an inline table", "[harness.claude-code]\nsettings = { x = 1 }\n", ""},
        {"a variant's settings", "[harness.claude-code.variant.fast]\nsettings = \"x\"\n",
         "`settings` for harness variant `claude-code:fast` must be a table"},
        {"hooks checked before settings", "[harness.claude-code]\nsettings = 1\nhooks = 2\n",
         "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)"},
    });
}

TEST(ConfigValidation, FieldsEachHarnessFileCanTake)
{
    // Which of allowed_tools, denied_tools, hooks and settings each harness's
    // own configuration file has a place for.
    const std::vector<std::pair<std::string, std::array<bool, 4>>> harnesses = {
        {"claude-code", {true, true, true, true}}, {"codex", {true, true, false, false}},
        {"opencode", {false, false, false, true}}, {"goose", {false, false, false, false}},
        {"qwen", {true, true, false, true}},       {"crush", {true, true, false, true}},
        {"copilot", {false, false, false, false}}, {"cursor", {true, true, false, true}},
    };
    // The order must match the four flags above, since both are read with the same index. The
    // values are empty but of the right kind, so the shape rule stays quiet, and an empty value
    // still counts as the field being set.
    const std::array<std::pair<std::string, std::string>, 4> fields = {{
        {"allowed_tools", "[]"},
        {"denied_tools", "[]"},
        {"hooks", "{}"},
        {"settings", "{}"},
    }};
    for (const auto& [id, takes] : harnesses) {
        // One field per text, so a message can come from that field alone. For codex, index 2
        // gives `[harness.codex]` with `hooks = {}`, whose flag is false, so the long message is
        // expected.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& [field, value] = fields[i];
            const std::string expected =
                takes[i] ? ""
                         : "`tavrin sync` cannot deliver `" + field + "` for harness `" + id +
                               "`: its config file has no mapping for it. Use `[harness." + id +
                               ".settings]` if the harness has a config file (see `sync_file` in `tavrin list`), "
                               "or `[harness." + id + "] args` for flag-based harnesses";
            EXPECT_EQ(validated("[harness." + id + "]\n" + field + " = " + value + "\n"), expected)
                << id << " " << field;
            // The variant's message ends after the selector, without the advice that the harness
            // message gives.
            const std::string in_variant =
                takes[i] ? "" : "`tavrin sync` cannot deliver `" + field + "` for harness variant `" + id + ":fast`";
            EXPECT_EQ(validated("[harness." + id + ".variant.fast]\n" + field + " = " + value + "\n"), in_variant)
                << id << ":fast " << field;
        }
    }
}

// Two orders are fixed here. Within one table, delivery is checked for the fields before any
// shape: in `qwen:fast` the wrong kind of `settings` is passed over for the undeliverable `hooks`.
// Between tables, a harness comes before its own variants, and those come before the next harness,
// so `claude-code:b` is reported ahead of codex.
TEST(ConfigValidation, DeliveryBeforeShape)
{
    expect_cases({
        {"the first undeliverable field is named", "[harness.opencode]\nsettings = {}\nallowed_tools = []\n",
         "`tavrin sync` cannot deliver `allowed_tools` for harness `opencode`: its config file has no mapping for "
         "it. Use `[harness.opencode.settings]` if the harness has a config file (see `sync_file` in `tavrin list`), "
         "or `[harness.opencode] args` for flag-based harnesses"},
        {"an undeliverable value of the wrong kind", "[harness.qwen]\nhooks = \"x\"\n",
         "`tavrin sync` cannot deliver `hooks` for harness `qwen`: its config file has no mapping for it. Use "
         "`[harness.qwen.settings]` if the harness has a config file (see `sync_file` in `tavrin list`), or "
         "`[harness.qwen] args` for flag-based harnesses"},
        {"the harness table before its variants",
         "[harness.codex]\nsettings = {}\n[harness.codex.variant.fast]\nhooks = {}\n",
         "`tavrin sync` cannot deliver `settings` for harness `codex`: its config file has no mapping for it. Use "
         "`[harness.codex.settings]` if the harness has a config file (see `sync_file` in `tavrin list`), or "
         "`[harness.codex] args` for flag-based harnesses"},
        {"a variant's delivery before its shape", "[harness.qwen.variant.fast]\nsettings = 1\nhooks = {}\n",
         "`tavrin sync` cannot deliver `hooks` for harness variant `qwen:fast`"},
        {"one harness's variants before the next harness",
         "[harness.claude-code.variant.b]\nsettings = 1\n[harness.codex]\nsettings = {}\n",
         "`settings` for harness variant `claude-code:b` must be a table"},
    });
}

// In `env_from` the value is a variable name too: `A` is a good key, so that row fails on
// `OTHER-VAR`. Values in `env` are free text and are not checked.
TEST(ConfigValidation, EnvironmentVariableNames)
{
    expect_cases({
        {"a top-level key", "[env]\nMY-VAR = \"x\"\n", bad_env_name},
        {"a harness key", "[harness.codex.env]\n1X = \"x\"\n", bad_env_name},
        {"an env_from value", "[harness.codex.variant.fast.env_from]\nA = \"OTHER-VAR\"\n", bad_env_name},
        {"an empty unset_env entry", "[harness.codex.variant.fast]\nunset_env = [\"\"]\n", bad_env_name},
        {"an unset_env entry with a leading digit", "[harness.codex.variant.fast]\nunset_env = [\"1A\"]\n",
         bad_env_name},
        {"good names, any value",
         "[env]\n_X1 = \"any text: -;\"\n[harness.codex.variant.fast]\nunset_env = [\"HOME\"]\n"
         "[harness.codex.variant.fast.env_from]\nTOKEN = \"MY_TOKEN\"\n",
         ""},
    });
}

// The first character must be a letter or an underscore, and digits may follow, so `_X1` passes
// and `1A` does not. Letters means ASCII ones: the two bytes of an accented letter are refused.
TEST(ConfigValidation, EnvironmentVariableNameTest)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},   {"_", true},    {"_X1", true},   {"a", true},  {"1A", false},
        {"A-B", false}, {"A B", false}, {"\xC3\xA9", false}, {"PATH", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_env_var_name(text), expected) << text;
    }
}

TEST(ConfigValidation, LayersBuiltInCode)
{
    // A layer built by code rather than read is checked the same way.
    FileConfig config;
    config.all = true;
    EXPECT_TRUE(config.validate());
    // A list that is set but empty still counts as given, just as `harnesses = []` does in a file;
    // the same layer was valid while the list was unset.
    config.harnesses = std::vector<std::string>{};
    EXPECT_EQ(config.validate().error(), "`all = true` and `harnesses` are mutually exclusive");
}
