/*
 * Feeds YAML text to `Config::from_yaml_str` and checks either the values that come out or the
 * error text. Refusals are table driven: a row pairs a text with its whole message, including
 * field path, line and column. The accepting tests go section by section and pin where null means
 * absent, where it is kept as text and where it yields a default entry. The last three tests build
 * deep or large texts in loops to reach the reader's limits on nesting, alias repetition and
 * expanded size. The tests share no state beyond constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

using quorvel::config::Config;
using quorvel::config::JudgeKind;
using quorvel::config::ProviderKind;

// Messages are compared whole, so a key added, renamed or moved in the reader's list needs the
// same change here.
constexpr std::string_view CONFIG_KEYS =
    "one of `provider`, `skill`, `system_prompt`, `task`, `user`, `session`, `evals`, `assessment`";
// The row that uses this list gives no `kind`, and `judges[1]` style paths show that provider
// entries nest, so the keys here are those of any level, not of one kind.
constexpr std::string_view PROVIDER_KEYS =
    "one of `kind`, `bin`, `judge_config`, `instructions`, `events`, `allow_writable_judges`, `stream`, "
    "`control`, `mock_harness`, `command`, `config`, `diff_base`, `args`, `skill`, `judge`, `judges`, "
    "`label`";

struct ErrorCase {
    std::string name;
    // May hold bytes that are not UTF-8. For `task: \xFF` the message counts bytes from zero:
    // `task: ` takes 0 to 5, so the bad byte is at position 6.
    std::string yaml;
    std::string message;
};

TEST(ConfigReader, RefusesWithExactMessages)
{
    // A closing `---` opens a second document even when nothing follows it. A second document that
    // is itself broken still gives this message, not its own syntax error.
    const std::string multi = "deserializing from YAML containing more than one document is not supported";
    const ErrorCase cases[] = {
        {"two documents", "task: a\n---\ntask: b\n", multi},
        {"trailing document marker", "task: a\n---\n", multi},
        {"broken second document", "task: a\n---\n[\n", multi},
        {"top-level scalar", "hello\n", "invalid type: string \"hello\", expected struct Config"},
        {"top-level sequence", "- a\n", "invalid type: sequence, expected struct Config"},
        {"top-level null", "~\n", "invalid type: unit value, expected struct Config"},
        {"unknown key on line 3", "task: a\nsession: s\ntasks: b\n",
         "unknown field `tasks`, expected " + std::string(CONFIG_KEYS) + " at line 3 column 1"},
        {"key case matters", "Task: a\n", "unknown field `Task`, expected " + std::string(CONFIG_KEYS)},
        {"duplicate after null", "task: ~\ntask: b\n", "duplicate field `task`"},
        {"nested duplicate points at its mapping", "user:\n  persona: a\n  persona: b\n",
         "user: duplicate field `persona` at line 2 column 3"},
        {"evals null", "evals: null\n",
         "evals: invalid type: unit value, expected a sequence at line 1 column 8"},
        {"provider null", "provider: ~\n",
         "provider: invalid type: unit value, expected struct ProviderConfig at line 1 column 11"},
        {"eval as bare string", "evals:\n  - tests pass\n",
         "evals[0]: invalid type: string \"tests pass\", expected struct EvalConfig at line 2 column 5"},
        {"eval without criterion", "evals:\n  - kind: numeric\n",
         "evals[0]: missing field `criterion` at line 2 column 5"},
        {"max_turns leading zero", "user:\n  max_turns: 08\n",
         "user.max_turns: invalid type: string \"08\", expected u32 at line 2 column 14"},
        {"max_turns quoted", "user:\n  max_turns: \"12\"\n",
         "user.max_turns: invalid type: string \"12\", expected u32 at line 2 column 14"},
        {"max_turns negative", "user:\n  max_turns: -1\n",
         "user.max_turns: invalid value: integer `-1`, expected u32 at line 2 column 14"},
        {"max_turns fraction", "user:\n  max_turns: 2.5\n",
         "user.max_turns: invalid type: floating point `2.5`, expected u32 at line 2 column 14"},
        {"max_turns one past u32", "user:\n  max_turns: 4294967296\n",
         "user.max_turns: invalid value: integer `4294967296`, expected u32 at line 2 column 14"},
        {"max_turns beyond 64 bits", "user:\n  max_turns: 18446744073709551616\n",
         "user.max_turns: invalid value: integer `18446744073709551616`, expected u32 at line 2 column 14"},
        {"max_turns far below zero", "user:\n  max_turns: -99999999999999999999\n",
         "user.max_turns: invalid value: integer `-99999999999999999999`, expected u32 at line 2 column 14"},
        {"max_turns boolean", "user:\n  max_turns: true\n",
         "user.max_turns: invalid type: boolean `true`, expected u32 at line 2 column 14"},
        {"settle_on_noop yes", "user:\n  settle_on_noop: yes\n",
         "user.settle_on_noop: invalid type: string \"yes\", expected a boolean at line 2 column 19"},
        {"artifacts as text", "user:\n  artifacts: a.txt\n",
         "user.artifacts: invalid type: string \"a.txt\", expected a sequence at line 2 column 14"},
        // The value quoted may be a key known nowhere else.
        {"a key assigned where a list belongs", "provider:\n  command: OPENAI_API_KEY=sk-proj-Xq7Lw2 ./judge.sh\n",
         "provider.command: invalid type: string \"OPENAI_API_KEY=[masked]\", expected a sequence at line 2 column 12"},
        {"artifact that is a list", "user:\n  artifacts: [a, [b]]\n",
         "user.artifacts[1]: invalid type: sequence, expected a string at line 2 column 18"},
        {"scale of one", "evals:\n  - criterion: c\n    scale: [1]\n",
         "evals[0].scale: invalid length 1, expected an array of length 2 at line 3 column 12"},
        {"scale of three", "evals:\n  - criterion: c\n    scale: [1, 2, 3]\n",
         "evals[0].scale: invalid length 3, expected sequence of 2 elements at line 3 column 12"},
        {"scale element text", "evals:\n  - criterion: c\n    scale: [low, 2]\n",
         "evals[0].scale[0]: invalid type: string \"low\", expected f64 at line 3 column 13"},
        {"scale as mapping", "evals:\n  - criterion: c\n    scale: {min: 1}\n",
         "evals[0].scale: invalid type: map, expected an array of length 2 at line 3 column 12"},
        {"kind with capital", "evals:\n  - criterion: c\n    kind: Numeric\n",
         "evals[0].kind: unknown variant `Numeric`, expected `boolean` or `numeric` at line 3 column 11"},
        {"kind empty", "evals:\n  - criterion: c\n    kind:\n",
         "evals[0].kind: unknown variant ``, expected `boolean` or `numeric` at line 3 column 10"},
        {"kind tag with a value", "evals:\n  - criterion: c\n    kind: !numeric 5\n",
         "evals[0].kind: invalid value: integer `5`, expected null at line 3 column 11"},
        {"kind as mapping", "evals:\n  - {criterion: c, kind: {numeric: 1}}\n",
         "evals[0].kind: invalid type: map, expected a YAML tag starting with '!' at line 2 column 26"},
        {"merge key", "user:\n  <<: {persona: a}\n",
         "user: unknown field `<<`, expected one of `persona`, `done_when`, `max_turns`, `settle_on_noop`, "
         "`artifacts` at line 2 column 3"},
        {"provider key not known", "provider:\n  model: x\n",
         "provider: unknown field `model`, expected " + std::string(PROVIDER_KEYS) + " at line 2 column 3"},
        {"provider kind capital", "provider:\n  kind: Split\n",
         "provider.kind: unknown variant `Split`, expected one of `tavrin`, `command`, `split`, `glisk` at "
         "line 2 column 9"},
        {"provider kind twice", "provider:\n  kind: split\n  kind: split\n",
         "provider: duplicate field `kind` at line 2 column 3"},
        {"deep nested path", "provider:\n  kind: split\n  judges:\n    - {}\n    - kind: nope\n",
         "provider.judges[1].kind: unknown variant `nope`, expected one of `tavrin`, `command`, `split`, "
         "`glisk` at line 5 column 13"},
        {"string with escapes", "session: [\"a\\tb\\\"\"]\n",
         "session: invalid type: sequence, expected a string at line 1 column 10"},
        {"key that is a mapping", "? {a: 1}\n: x\n",
         "invalid type: map, expected field identifier at line 1 column 3"},
        {"empty eval element", "evals:\n  -\n  - criterion: c\n",
         "evals[0]: missing field `criterion` at line 2 column 4"},
        {"scalar tagged null with a value", "task: !!null abc\n",
         "task: invalid value: string \"abc\", expected null at line 1 column 7"},
        {"not UTF-8", "task: \xFF\n", "invalid leading UTF-8 octet at position 6"},
        {"alias to no anchor", "task: *nope\n", "unknown anchor at line 1 column 7"},
        {"fault before syntax error wins", "tasks: a\nb: [\n",
         "unknown field `tasks`, expected " + std::string(CONFIG_KEYS)},
        {"syntax error", "task: a\n  b: c\n",
         "mapping values are not allowed in this context at line 2 column 4"},
        {"syntax error with context", "task: \"abc\n",
         "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 7"},
    };
    for (const ErrorCase& c : cases) {
        const auto config = Config::from_yaml_str(c.yaml);
        // Ends the test at the first text that is accepted, since there is then no error to read.
        // A wrong message below only marks its row, and the loop goes on.
        ASSERT_FALSE(config.has_value()) << c.name;
        EXPECT_EQ(config.error().message, c.message) << c.name;
    }
}

TEST(ConfigReader, EmptyTextsReadAsEmptyConfig)
{
    // A lone `---` is one empty document, while in the error table it follows `task: a` and so
    // starts a second. An explicit top-level `~` is not the same as empty text: the table has it
    // refused.
    for (const std::string_view text : {"", "# only a comment\n\n", "---\n", "---\n...\n"}) {
        const auto config = Config::from_yaml_str(text);
        ASSERT_TRUE(config.has_value()) << text << config.error().message;
        // The kind a config gets when it says nothing about its provider.
        EXPECT_EQ(config->provider.kind, ProviderKind::tavrin) << text;
        EXPECT_FALSE(config->task.has_value()) << text;
        EXPECT_FALSE(config->user.has_value()) << text;
        EXPECT_TRUE(config->evals.empty()) << text;
    }
}

TEST(ConfigReader, ScalarClassesAndOptionalValues)
{
    struct Case {
        std::string name;
        std::string yaml;
        // Empty when the key is there but its value reads as null.
        std::optional<std::string> task;
    };
    // `task` is optional text, so plain scalars keep their spelling: `42` stays `42` and is not
    // turned into a number. Only an unquoted null or a missing value leaves it empty; in quotes,
    // `'~'` is a text of one character.
    const Case cases[] = {
        {"plain integer is text", "task: 42\n", "42"},
        {"plain true is text", "task: true\n", "true"},
        {"tilde is absent", "task: ~\n", std::nullopt},
        {"Null is absent", "task: Null\n", std::nullopt},
        {"empty is absent", "task:\n", std::nullopt},
        {"quoted tilde is text", "task: '~'\n", "~"},
        {"block text", "task: |\n  line\n", "line\n"},
        {"alias reads its anchor", "session: &s shared\ntask: *s\n", "shared"},
    };
    for (const Case& c : cases) {
        const auto config = Config::from_yaml_str(c.yaml);
        // The streamed error is evaluated only when the assertion fails, so `error()` is not
        // touched on a config that was read.
        ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->task, c.task) << c.name;
    }
}

TEST(ConfigReader, UserSection)
{
    // A key without a value gives no section at all, while the `{}` below gives a section with its
    // defaults.
    const auto absent = Config::from_yaml_str("user:\n");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->user.has_value());

    const auto empty = Config::from_yaml_str("user: {}\n");
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->user.has_value());
    // A missing `persona` reads as empty text, whereas a missing `max_turns` stays without a
    // value.
    EXPECT_EQ(empty->user->persona, "");
    EXPECT_FALSE(empty->user->max_turns.has_value());

    const auto full = Config::from_yaml_str(
        "user:\n  persona: ~\n  done_when: tests pass\n  max_turns: 0x10\n  settle_on_noop: False\n"
        "  artifacts: [42, b]\n");
    ASSERT_TRUE(full.has_value()) << full.error().message;
    // `persona` is not optional, so the tilde is kept as text; the same tilde leaves `task` empty.
    EXPECT_EQ(full->user->persona, "~");
    EXPECT_EQ(full->user->done_when, "tests pass");
    EXPECT_EQ(full->user->max_turns, 16u);
    // `False` counts as a boolean here, but the error table has `yes` refused as a string.
    EXPECT_EQ(full->user->settle_on_noop, false);
    // List elements are text as well, so the plain `42` is taken without quotes.
    EXPECT_EQ(full->user->artifacts, (std::vector<std::string>{"42", "b"}));

    struct Turns {
        std::string text;
        std::uint32_t value;
    };
    // A plus sign and base prefixes are accepted: `0o17` is 1 * 8 + 7 = 15 and `0b101` is 4 + 1 =
    // 5. 4294967295 is the largest u32, and the error table refuses the number after it. `08` is
    // refused there too, because its leading zero makes it a string.
    for (const Turns& t : {Turns{"+12", 12}, Turns{"4294967295", 4294967295u}, Turns{"0o17", 15},
                           Turns{"0b101", 5}, Turns{"0", 0}}) {
        const auto config = Config::from_yaml_str("user:\n  max_turns: " + t.text + "\n");
        ASSERT_TRUE(config.has_value()) << t.text << ": " << config.error().message;
        EXPECT_EQ(config->user->max_turns, t.value) << t.text;
    }
}

TEST(ConfigReader, Evals)
{
    // The second and third entries choose the numeric kind in two ways, as a plain value and as
    // the bare tag `!numeric`. The tag must stand alone: with a value, as in `!numeric 5`, it is
    // refused.
    const auto config = Config::from_yaml_str(
        "evals:\n"
        "  - criterion: builds\n"
        "  - criterion: style\n    kind: numeric\n    scale: [1, 5]\n"
        "  - criterion: upside\n    kind: !numeric\n    scale: [5, .inf]\n"
        "  - criterion: ~\n    scale: ~\n");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    ASSERT_EQ(config->evals.size(), 4u);
    // An entry that names no kind is boolean.
    EXPECT_EQ(config->evals[0].kind, JudgeKind::boolean);
    EXPECT_FALSE(config->evals[0].scale.has_value());
    EXPECT_EQ(config->evals[1].kind, JudgeKind::numeric);
    EXPECT_EQ(config->evals[1].scale, (std::pair{1.0, 5.0}));
    EXPECT_EQ(config->evals[2].kind, JudgeKind::numeric);
    // YAML's `.inf` is a valid bound, so code that uses a scale can meet an infinite upper end.
    EXPECT_TRUE(std::isinf(config->evals[2].scale->second));
    // One null, two readings: the required `criterion` keeps the tilde as text, and the optional
    // `scale` is left empty.
    EXPECT_EQ(config->evals[3].criterion, "~");
    EXPECT_FALSE(config->evals[3].scale.has_value());

    // A key with nothing after it reads as no evals, although a written `null` is refused in the
    // error table.
    const auto none = Config::from_yaml_str("evals:\n");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->evals.empty());
}

TEST(ConfigReader, ProviderEntries)
{
    // Covers nested entries, an anchor reused as a list element, and nulls both as a member and as
    // an element.
    const auto config = Config::from_yaml_str(
        "provider:\n"
        "  kind: split\n"
        "  allow_writable_judges: true\n"
        "  skill: &worker\n    kind: command\n    command: [run, '']\n"
        "  judge:\n"
        "  judges:\n    -\n    - *worker\n    - kind: glisk\n      config: lint.toml\n      args: [-q]\n"
        "      label: lint\n");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    const auto& split = config->provider;
    EXPECT_EQ(split.kind, ProviderKind::split);
    EXPECT_EQ(split.allow_writable_judges, true);
    ASSERT_NE(split.skill, nullptr);
    EXPECT_EQ(split.skill->kind, ProviderKind::command);
    // The quoted empty string stays as an argument of its own; dropping it would change what the
    // program receives.
    EXPECT_EQ(split.skill->command, (std::vector<std::string>{"run", ""}));
    // `judge:` without a value leaves the pointer null instead of creating a default entry.
    EXPECT_EQ(split.judge, nullptr);
    ASSERT_TRUE(split.judges.has_value());
    ASSERT_EQ(split.judges->size(), 3u);
    // A null list element becomes a default entry, so the list keeps its three places and the
    // later indexes still match the text. An empty element in `evals` fails instead, for want of
    // its `criterion`.
    EXPECT_EQ((*split.judges)[0].kind, ProviderKind::tavrin);
    EXPECT_FALSE((*split.judges)[0].bin.has_value());
    // The alias yields the same command as the anchored `skill` entry.
    EXPECT_EQ((*split.judges)[1].command, (std::vector<std::string>{"run", ""}));
    EXPECT_EQ((*split.judges)[2].kind, ProviderKind::glisk);
    EXPECT_EQ((*split.judges)[2].config, "lint.toml");
    EXPECT_EQ((*split.judges)[2].label, "lint");

    const auto empty_list = Config::from_yaml_str("provider:\n  judges: []\n  skill:\n");
    ASSERT_TRUE(empty_list.has_value());
    // `judges: []` is a list that is present with no entries, so code that reads it must handle
    // empty as well as absent.
    ASSERT_TRUE(empty_list->provider.judges.has_value());
    EXPECT_TRUE(empty_list->provider.judges->empty());
    EXPECT_EQ(empty_list->provider.skill, nullptr);
}

TEST(ConfigReader, NestingLimit)
{
    // Each `skill:` level is one mapping; the top level counts as one.
    auto nested = [](int entries) {
        // `nested(3)` gives `provider: {skill: {skill: {}}}`, which is three provider mappings
        // inside the top-level one. In general the text holds one mapping more than `entries`.
        std::string text = "provider:";
        for (int i = 1; i < entries; ++i) {
            text += " {skill:";
        }
        text += " {}";
        // Closes only the wrappers, since the innermost `{}` closes itself. The first `}` in the
        // text therefore marks its deepest point, which the rows below use to cut it.
        for (int i = 1; i < entries; ++i) {
            text += "}";
        }
        return text + "\n";
    };
    // 127 entries and the top level make 128 mappings, the deepest text accepted here; one more is
    // refused.
    EXPECT_TRUE(Config::from_yaml_str(nested(127)).has_value());
    const auto too_deep = Config::from_yaml_str(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    // The column is left open here, but the rows below compare against this whole message, so they
    // must stop at the very same place.
    EXPECT_TRUE(too_deep.error().message.starts_with("recursion limit exceeded at line 1 column "))
        << too_deep.error().message;

    // Far deeper, the reading stops where it did at the limit: the first
    // fault met, and the text past the limit is not read at all.
    const std::string deep = nested(40'000);
    const std::string open_flow(40'000, '[');
    // The three rows built from `deep` begin exactly as `nested(128)` does, up to the point of
    // refusal, so one message fits them whether the rest is closed, cut off or malformed. The
    // `task` row never gets that far: the outermost bracket, at column 7, is already the wrong
    // type.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } rows[] = {
        {"closed", deep, too_deep.error().message},
        {"left open", deep.substr(0, deep.find('}')), too_deep.error().message},
        {"where a string belongs", "task: " + open_flow + std::string(40'000, ']'),
         "task: invalid type: sequence, expected a string at line 1 column 7"},
        {"broken past the limit", deep.substr(0, deep.find('}')) + "] :", too_deep.error().message},
    };
    for (const auto& row : rows) {
        const auto read = Config::from_yaml_str(row.text);
        ASSERT_FALSE(read.has_value()) << row.name;
        EXPECT_EQ(read.error().message, row.message) << row.name;
    }
}

TEST(ConfigReader, AliasExpansionIsBounded)
{
    // Each level names the previous one ten times: a few lines that would
    // expand to a hundred million entries.
    std::string text = "provider:\n  judges:\n    - &a0 {}\n";
    // Anchors `a1` to `a8` each list the level below ten times, so `a8` alone stands for 10 to the
    // power of 8 copies of `a0`.
    for (int i = 1; i < 9; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        text += "    - &a" + std::to_string(i) + " {judges: [" + prev;
        // Starts at 1 because the first alias is already written, which makes ten in all.
        for (int j = 1; j < 10; ++j) {
            text += ", " + prev;
        }
        text += "]}\n";
    }
    const auto result = Config::from_yaml_str(text);
    ASSERT_FALSE(result.has_value());
    // The copied entries are empty mappings, so this refusal comes from the number of repetitions.
    // The size bound tested below has a longer message with a position.
    EXPECT_EQ(result.error().message, "repetition limit exceeded");
}

// Few aliases can still expand to much: a large scalar named over and over.
// What aliases expand to is counted as the document is read, and the alias
// that would pass the bound is refused where it stands.
TEST(ConfigReader, AliasExpansionIsBoundedInSize)
{
    const std::string large(1'000'000, 'x');
    std::string aliases = "*a";
    // 300 aliases stand for about 300 MB, far more than the bound, so the refusal has to come
    // early in the list.
    for (int i = 1; i < 300; ++i) {
        aliases += ", *a";
    }
    // "  artifacts: [" is 14 characters, and each alias with its separator 4:
    // the 17th alias (1000001 bytes each) is the first past 16 MiB.
    const auto bomb = Config::from_yaml_str("task: &a " + large + "\nuser:\n  artifacts: [" + aliases + "]\n");
    ASSERT_FALSE(bomb.has_value());
    // 16 MiB is 16,777,216 bytes. Sixteen aliases come to 16,000,016 and fit; the seventeenth
    // would make 17,000,017. It has 16 aliases of 4 characters before it and the first one stands
    // at column 15, so its column is 15 + 64 = 79.
    EXPECT_EQ(bomb.error().message,
              "repetition limit exceeded: aliases expand past 16 MiB at line 3 column " + std::to_string(15 + 16 * 4));

    // Aliases inside a named collection count each time it is named: a list
    // of a 1.1 MB scalar four times, read four times, passes the bound at the
    // list's last alias (column 30) on its fourth reading.
    const auto through_lists = Config::from_yaml_str(
        "task: &a " + std::string(1'100'000, 'x') + "\nuser:\n  artifacts: &l [*a, *a, *a, *a]\n" +
        "provider: {mock_harness: *l, command: *l, args: *l}\n");
    ASSERT_FALSE(through_lists.has_value());
    EXPECT_EQ(through_lists.error().message, "repetition limit exceeded: aliases expand past 16 MiB at line 3 column 30");

    // Aliases of a large text a few times over are a configuration like any.
    const auto modest = Config::from_yaml_str("system_prompt: &p " + large + "\ntask: *p\nsession: *p\n");
    // Two aliases add about 2 MB, well below the bound, so large shared texts stay usable.
    ASSERT_TRUE(modest.has_value()) << modest.error().message;
    EXPECT_EQ(modest->session, large);
}

}  // namespace
