/*
 * Feeds small TOML texts to the config reader and checks either the records that come out or the
 * exact refusal. The refusal tests build tables of rows and hand them to `check_rows`, which
 * compares the message and the piece of source text the error span covers. The form tests go
 * through `read_ok` instead and compare fields, which shows how table, inline and array spellings
 * reach the same records. Hook entries come first, then harness tables with their variants.
 * Messages are compared whole, so a change of wording or of field order in the reader shows up
 * here.
 */
#include <gtest/gtest.h>

#include <span>

#include "config_test_support.hpp"

using config_test::read_ok;
using config_test::read_outcome;
using namespace tavrin_core::domain::config;

namespace {

// The text members are views and own nothing. A message or text built at run time must sit in a
// named string that outlives the rows, otherwise the view would dangle before `check_rows` reads
// it.
struct Row {
    const char* name;
    std::string_view text;
    std::string_view message;  // empty: the file reads
    std::string_view pointed;
};

void check_rows(std::span<const Row> rows)
{
    for (const auto& row : rows) {
        const auto outcome = read_outcome(row.text);
        EXPECT_EQ(outcome.message, row.message) << row.name;
        // The span is compared only when a refusal is expected. If a row meant to read fails after
        // all, the message comparison above already reports it.
        if (!row.message.empty()) {
            EXPECT_EQ(outcome.pointed, row.pointed) << row.name;
        }
    }
}

// The order matters beyond the message: an entry written as an array takes its values in this same
// order, from `command` to `harnesses`.
constexpr std::string_view hook_fields = "one of `command`, `matcher`, `timeout`, `plugin_name`, `harnesses`";
constexpr std::string_view harness_fields =
    "one of `model`, `reasoning`, `bin`, `args`, `allowed_tools`, `denied_tools`, `hooks`, `settings`, `env`, "
    "`variant`";
// Differs from the harness list by having no `variant`, so variants cannot nest, and by adding
// three environment keys at the end. That makes twelve names, the count the array length message
// gives for a variant.
constexpr std::string_view variant_fields =
    "one of `model`, `reasoning`, `bin`, `args`, `allowed_tools`, `denied_tools`, `hooks`, `settings`, `env`, "
    "`env_file`, `env_from`, `unset_env`";

// Builds the whole expected message, so `unknown("x", hook_fields)` gives "unknown field `x`,
// expected one of `command`, ..." with the key in backticks.
std::string unknown(std::string_view key, std::string_view fields)
{
    return "unknown field `" + std::string(key) + "`, expected " + std::string(fields);
}

}  // namespace

TEST(ConfigHookEntries, Refusals)
{
    // These strings are named locals because the rows below hold only views of them.
    const std::string capital = unknown("Command", hook_fields);
    const std::string hyphen = unknown("plugin-name", hook_fields);
    const std::string bogus = unknown("bogus", hook_fields);
    const std::string marker = unknown("$datetime", hook_fields);
    const std::string third = unknown("x", hook_fields);
    // Keys are visited in byte order, not file order, and the first failure is the one reported.
    // With `command = 5` and `bogus = 1`, `bogus` comes first and hides the bad command; with
    // `zzz` instead, the bad `command` is reached first. A missing field has no value to point at,
    // so the span covers the `[[hooks]]` header. A date is presented to the entry reader as a map
    // with the key `$datetime`, which explains the unknown field message.
    const Row rows[] = {
        {"no command", "[[hooks]]\nmatcher = 'Bash'\n", "missing field `command`", "[[hooks]]"},
        {"capitalised key", "[[hooks]]\nCommand = 'lint'\n", capital, "Command"},
        {"hyphenated key", "[[hooks]]\ncommand = 'x'\nplugin-name = 'x'\n", hyphen, "plugin-name"},
        {"unknown key sorts first", "[[hooks]]\ncommand = 5\nbogus = 1\n", bogus, "bogus"},
        {"bad command sorts first", "[[hooks]]\nzzz = 1\ncommand = 5\n",
         "invalid type: integer `5`, expected a string", "5"},
        {"negative timeout", "[[hooks]]\ncommand = 'x'\ntimeout = -5\n", "invalid value: integer `-5`, expected u64",
         "-5"},
        {"string timeout", "[[hooks]]\ncommand = 'x'\ntimeout = '30'\n",
         "invalid type: string \"30\", expected u64", "'30'"},
        {"float timeout", "[[hooks]]\ncommand = 'x'\ntimeout = 1.5\n",
         "invalid type: floating point `1.5`, expected u64", "1.5"},
        {"harnesses as string", "[[hooks]]\ncommand = 'x'\nharnesses = 'codex'\n",
         "invalid type: string \"codex\", expected a sequence", "'codex'"},
        {"single table", "[hooks]\ncommand = 'x'\n", "invalid type: map, expected a sequence", "[hooks]"},
        {"string entry", "hooks = ['lint']", "invalid type: string \"lint\", expected struct HookEntry", "'lint'"},
        {"date entry", "hooks = [1979-05-27]", marker, "1979-05-27"},
        {"short array entry", "hooks = [['lint']]", "invalid length 1, expected struct HookEntry with 5 elements",
         "['lint']"},
        {"third entry fails", "[[hooks]]\ncommand = 'a'\n[[hooks]]\ncommand = 'b'\n[[hooks]]\ncommand = 'c'\nx = 1\n",
         third, "x"},
    };
    check_rows(rows);
}

TEST(ConfigHookEntries, Forms)
{
    const auto only_command = read_ok("[[hooks]]\ncommand = 'lint'\n");
    // The lines below dereference the optional, which is undefined when it is empty, so the test
    // has to stop here if no hooks were read.
    ASSERT_TRUE(only_command.hooks.has_value());
    EXPECT_EQ(*only_command.hooks, (std::vector<HookEntry>{HookEntry{.command = "lint"}}));

    // Reading does not trim or drop blank values: the two spaces stay as the command, and timeout
    // 0 stays 0. The empty `harnesses` is a list that was set, distinct from the `nullopt` of the
    // absent `plugin_name`.
    const auto blank = read_ok("[[hooks]]\ncommand = '  '\nmatcher = ''\nharnesses = []\ntimeout = 0\n");
    EXPECT_EQ(blank.hooks->at(0), (HookEntry{.command = "  ",
                                             .matcher = "",
                                             .timeout = 0,
                                             .plugin_name = std::nullopt,
                                             .harnesses = std::vector<std::string>{}}));

    const HookEntry full{.command = "lint",
                         .matcher = "Bash",
                         .timeout = 30,
                         .plugin_name = "gate",
                         .harnesses = std::vector<std::string>{"codex"}};
    // An array entry is read by position, and nested lists stay lists. The next check adds a sixth
    // element, which is dropped without an error; too few elements are refused, as the `['lint']`
    // row above shows.
    EXPECT_EQ(*read_ok("hooks = [['lint', 'Bash', 30, 'gate', ['codex']]]").hooks, std::vector<HookEntry>{full});
    EXPECT_EQ(*read_ok("hooks = [['lint', 'Bash', 30, 'gate', ['codex'], 'ignored']]").hooks,
              std::vector<HookEntry>{full});
    EXPECT_EQ(*read_ok("hooks = [{ command = 'lint', matcher = 'Bash', timeout = 30, plugin_name = 'gate', "
                       "harnesses = ['codex'] }]")
                   .hooks,
              std::vector<HookEntry>{full});

    // An empty list and an absent key must stay apart, because a merge lets the former replace a
    // base list.
    const auto none = read_ok("hooks = []");
    ASSERT_TRUE(none.hooks.has_value());
    EXPECT_TRUE(none.hooks->empty());
    EXPECT_FALSE(read_ok("").hooks.has_value());
}

TEST(ConfigHarnessTables, Refusals)
{
    // A name is one leading letter or digit plus up to 63 further characters, so 64 is the longest
    // accepted length and 65 the first refused.
    const std::string name_64(64, 'n');
    const std::string name_65(65, 'n');
    const std::string long_name = "[harness.codex.variant." + name_65 + "]\n";
    const std::string name_message = "invalid harness variant name `" + name_65 +
                                     "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}";
    const std::string modle = unknown("modle", harness_fields);
    const std::string nested = unknown("variant", variant_fields);
    const std::string first_key = unknown("Zeta", harness_fields);
    // Byte order puts capitals ahead of small letters, so `Zeta` is reported before `alpha`. A
    // variant name is checked before the table under it is read, which is why `-x` wins over
    // `bogus`. Arrays may leave off trailing fields only up to a point: a harness needs 8 of its
    // 10 elements and a variant 10 of its 12, so 7 and 9 are refused. Elements are read in turn
    // before the length is judged, so `['m', 1]` fails on the integer and not on being short.
    const Row rows[] = {
        {"unknown harness key", "[harness.codex]\nmodle = 'x'\n", modle, "modle"},
        {"first bad key in byte order", "[harness.codex]\nalpha = 1\nZeta = 2\n", first_key, "Zeta"},
        {"variants do not nest", "[harness.codex.variant.fast]\nvariant = {}\n", nested, "variant"},
        {"harness as string", "harness = 'codex'", "invalid type: string \"codex\", expected a map", "'codex'"},
        {"harness entry as integer", "[harness]\ncodex = 1\n", "invalid type: integer `1`, expected struct HarnessConfig",
         "1"},
        {"variant entry as string", "[harness.codex]\nvariant = { fast = 'x' }\n",
         "invalid type: string \"x\", expected struct VariantConfig", "'x'"},
        {"variant map as array", "[harness.codex]\nvariant = []\n", "invalid type: sequence, expected a map", "[]"},
        {"empty variant name", "[harness.codex.variant.'']\nmodel = 5\n",
         "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "''"},
        {"leading hyphen", "[harness.codex.variant.-x]\n",
         "invalid harness variant name `-x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "-x"},
        {"leading underscore", "[harness.codex.variant._x]\n",
         "invalid harness variant name `_x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "_x"},
        {"dot", "[harness.codex.variant.'work.1']\n",
         "invalid harness variant name `work.1`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "'work.1'"},
        {"blank", "[harness.codex.variant.'a b']\n",
         "invalid harness variant name `a b`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "'a b'"},
        {"non-ASCII letter", "[harness.codex.variant.'\xC3\xA9']\n",
         "invalid harness variant name `\xC3\xA9`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "'\xC3\xA9'"},
        {"65 bytes", long_name, name_message, name_65},
        {"name checked before its table", "[harness.codex.variant.-x]\nbogus = 1\n",
         "invalid harness variant name `-x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "-x"},
        {"short harness array", "harness.codex = ['m', 'r', 'b', [], [], [], {}]",
         "invalid length 7, expected struct HarnessConfig with 10 elements", "['m', 'r', 'b', [], [], [], {}]"},
        {"variant array without env_file",
         "[harness.codex.variant]\nfast = ['m', 'r', 'b', [], [], [], {}, {}, {}]\n",
         "invalid length 9, expected struct VariantConfig with 12 elements",
         "['m', 'r', 'b', [], [], [], {}, {}, {}]"},
        {"array element of wrong kind", "harness.codex = ['m', 1]", "invalid type: integer `1`, expected a string",
         "1"},
    };
    check_rows(rows);

    std::string accepted;
    // Covers the accepted edges: a single character, a capital with a digit, a trailing hyphen and
    // an inner underscore. With the 64-byte name added after the loop that makes five distinct
    // keys, so the size check would also notice two names falling together.
    for (const char* name : {"a", "A9", "x-", "x_y"}) {
        accepted += "[harness.codex.variant." + std::string(name) + "]\n";
    }
    accepted += "[harness.codex.variant." + name_64 + "]\n";
    EXPECT_EQ(read_ok(accepted).harness.at("codex").variant.size(), 5U);
}

TEST(ConfigHarnessTables, Forms)
{
    // Ids are not checked while reading, and the map keeps byte order.
    const auto ids = read_ok("[harness.goose]\n[harness.nosuch]\nmodel = 'm'\n[harness.codex]\n[harness.claude-code]\n");
    std::vector<std::string> order;
    for (const auto& [id, table] : ids.harness) {
        order.push_back(id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "codex", "goose", "nosuch"}));
    // A bare table header still creates an entry, and that entry equals a default-built one.
    EXPECT_EQ(ids.harness.at("codex"), HarnessConfig{});

    // Eight elements are the shortest harness array that reads; `env` and `variant` are left off
    // and keep their defaults.
    const auto array = read_ok("harness.codex = ['m', 'r', 'b', [], [], [], {}, {}]");
    HarnessConfig expected;
    expected.model = "m";
    expected.reasoning = "r";
    expected.bin = "b";
    // `[]` in the array sets an empty list, so the expected record must set these three and not
    // leave them as built.
    expected.args = expected.allowed_tools = expected.denied_tools = std::vector<std::string>{};
    // `{}` arrives as an empty TOML table, which is a value in its own right, so both fields are
    // filled in here too.
    expected.hooks = expected.settings = TomlValue{TomlValue::Table{}};
    EXPECT_EQ(array.harness.at("codex"), expected);

    // Raw values are checked by validation, not here.
    const auto raw = read_ok("[harness.codex]\nsettings = 'x'\nhooks = 5\n");
    EXPECT_EQ(raw.harness.at("codex").settings, TomlValue{std::string("x")});
    EXPECT_EQ(raw.harness.at("codex").hooks, TomlValue{std::int64_t{5}});

    const auto variant = read_ok(
        "[harness.codex]\nargs = ['--x']\n[harness.codex.variant.fast]\nargs = []\nenv_file = '.env'\n"
        "env_from = { A = 'B' }\n[harness.codex.variant.slow]\nunset_env = []\n");
    const auto& variants = variant.harness.at("codex").variant;
    const auto& fast = variants.at(*VariantName::parse("fast"));
    // The harness above has `args = ['--x']`, yet the variant holds just its own empty list.
    // Reading copies nothing from a harness into its variants.
    EXPECT_EQ(fast.args, std::vector<std::string>{});
    EXPECT_EQ(fast.env_file, ".env");
    EXPECT_EQ(fast.env_from, (StringMap{{"A", "B"}}));
    // An explicit `unset_env = []` gives the same record as a variant with no keys at all. The
    // merge rule that an empty `unset_env` keeps the base list follows from this.
    EXPECT_EQ(variants.at(*VariantName::parse("slow")), VariantConfig{});

    // Array form: `env`, `env_from` and `unset_env` may be left off.
    const auto arrays = read_ok(
        "[harness.codex.variant]\n"
        "ten = ['m', 'r', 'b', [], [], [], {}, {}, { A = 'a' }, '.env']\n"
        "all = ['m', 'r', 'b', [], [], [], {}, {}, {}, '.env', { B = 'C' }, ['D'], 'ignored']\n");
    const auto& from_arrays = arrays.harness.at("codex").variant;
    // `ten` has exactly the ten required elements, ending at `env_file`. `all` has thirteen: the
    // full twelve and one more, which is ignored.
    const auto& ten = from_arrays.at(*VariantName::parse("ten"));
    EXPECT_EQ(ten.env, (StringMap{{"A", "a"}}));
    EXPECT_EQ(ten.env_file, ".env");
    EXPECT_TRUE(ten.env_from.empty());
    const auto& all = from_arrays.at(*VariantName::parse("all"));
    EXPECT_EQ(all.env_from, (StringMap{{"B", "C"}}));
    EXPECT_EQ(all.unset_env, std::vector<std::string>{"D"});
}
