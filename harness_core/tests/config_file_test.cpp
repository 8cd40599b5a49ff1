/*
 * Checks how the text of one configuration file becomes a `FileConfig`, and what the user is told
 * when it does not. Accepted texts are compared as whole configurations; refused ones either by
 * message and marked span, or by the full rendered report with its line, column and carets.
 * Further cases cover the masking of secret values in that report and the key path an error
 * collects on its way out of nested tables. The last test asks a parsed file for the settings of a
 * harness and its variants.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config_test_support.hpp"

using config_test::read_ok;
using config_test::read_outcome;
using namespace tavrin_core::domain::config;

namespace {

// The tail of the unknown-field message, in the exact order the reader lists its keys. A new
// top-level key must be added here at the same position, or the rows using this text fail.
const std::string all_fields =
    "one of `extends`, `all`, `harnesses`, `exclude`, `model`, `models`, `system`, `reasoning`, `bypass`, `mode`, "
    "`timeout`, `output_format`, `stream`, `schema_file`, `schema_max_retries`, `server_overloaded_max_retries`, "
    "`max_parallel`, `run_mode`, `require_available`, `history`, `history_dir`, `history_pointer_file`, "
    "`history_labels`, `allowed_tools`, `denied_tools`, `hooks`, `env`, `harness`";

// Gives a marker instead of an error when the text reads, so a case wrongly accepted shows up as a
// plain text mismatch.
std::string rendered(std::string_view text)
{
    auto read = FileConfig::from_toml_str(text);
    return read ? std::string("<read>") : read.error().render();
}

std::string fixture(const char* name)
{
    // A fixture that cannot be opened comes back as an empty string, which reads as an empty
    // configuration; the failure then appears in the comparison, not here.
    std::ifstream in(std::string(FIXTURES_DIR) + "/config/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ConfigFile, EveryKeyReads)
{
    const auto config = read_ok(fixture("every_key.toml"));
    // Filled key by key and compared as a whole, so a key that is lost or lands in the wrong field
    // fails the test. A new key belongs both in the fixture and here.
    FileConfig expected;
    expected.extends = "../base.toml";
    expected.all = false;
    expected.harnesses = std::vector<std::string>{"codex", "claude-code:fast"};
    expected.exclude = std::vector<std::string>{"goose"};
    expected.model = "m1";
    expected.models = std::vector<std::string>{"m1", "m2"};
    expected.system = "Be brief.";
    expected.reasoning = "high";
    expected.bypass = true;
    expected.mode = PermissionMode::edit;
    expected.timeout = 600;
    expected.output_format = OutputFormat::stream_json;
    expected.stream = true;
    expected.schema_file = "schema.json";
    expected.schema_max_retries = 3;
    expected.server_overloaded_max_retries = 0;
    expected.max_parallel = 4;
    expected.run_mode = RunMode::parallel;
    expected.require_available = true;
    expected.history = true;
    expected.history_dir = "hist";
    expected.history_pointer_file = "pointer.txt";
    expected.history_labels = StringMap{{"team", "core"}};
    expected.allowed_tools = std::vector<std::string>{"Read"};
    expected.denied_tools = std::vector<std::string>{"Bash"};
    expected.hooks = std::vector<HookEntry>{HookEntry{.command = "lint"}};
    expected.env = StringMap{{"LANG", "C"}};
    expected.harness["codex"].model = "gpt";
    // A variant's settings sit inside the entry of its harness, keyed by a parsed name; the
    // dereference relies on `fast` being a valid one.
    expected.harness["claude-code"].variant[*VariantName::parse("fast")].model = "haiku";
    EXPECT_EQ(config, expected);
}

TEST(ConfigFile, EmptyAndCommentOnlyFilesSetNothing)
{
    EXPECT_EQ(read_ok(""), FileConfig{});
    EXPECT_EQ(read_ok("# nothing here\n\n   # still nothing\n"), FileConfig{});
    // Empty maps read like absent ones; empty lists and label maps are set.
    EXPECT_EQ(read_ok("env = {}\nharness = {}\n"), FileConfig{});
    EXPECT_TRUE(read_ok("harnesses = []").harnesses.has_value());
}

TEST(ConfigFile, KeysAndExtends)
{
    const struct {
        const char* name;
        std::string_view text;
        std::string message;
        std::string_view pointed;
    } rows[] = {
        {"capitalised key", "Model = 'x'", "unknown field `Model`, expected " + all_fields, "Model"},
        {"hyphenated key", "max-parallel = 1", "unknown field `max-parallel`, expected " + all_fields,
         "max-parallel"},
        {"upper case sorts first", "zeta = 1\nAlpha = 2\n", "unknown field `Alpha`, expected " + all_fields, "Alpha"},
        {"byte order over file order", "timeout = 'x'\nall = 'y'\n",
         "invalid type: string \"y\", expected a boolean", "'y'"},
        {"empty extends", "extends = ''", "`extends` must be a non-empty path without NUL", "''"},
        {"NUL in extends", "extends = \"a\\u0000b\"", "`extends` must be a non-empty path without NUL",
         "\"a\\u0000b\""},
        {"extends as array", "extends = ['a.toml']", "invalid type: sequence, expected a string", "['a.toml']"},
        {"key given twice", "model = 'a'\nmodel = 'b'\n", "duplicate key", "model"},
        {"dotted key given twice", "harness.codex.model = 'a'\n  harness.codex.model  =  'b'\n",
         "duplicate key", "harness.codex.model"},
        {"inline key given twice", "env = { A = '1', A = '2' }", "duplicate key", "A"},
        {"table given twice", "[harness.codex]\n[harness.codex]\n", "duplicate key", ""},
        {"dotted key over a value", "harness = 1\nharness.codex.model = 'x'\n", "duplicate key", ""},
    };
    for (const auto& row : rows) {
        const auto outcome = read_outcome(row.text);
        EXPECT_EQ(outcome.message, row.message) << row.name;
        EXPECT_EQ(outcome.pointed, row.pointed) << row.name;
    }
    // The path is stored as written, `..` included; reading a file does not look the base up.
    EXPECT_EQ(read_ok("extends = '../../outside/base.toml'").extends, "../../outside/base.toml");
}

TEST(ConfigFile, ErrorRendering)
{
    // A report is a header, an empty gutter line, the quoted source line, the marks and the
    // message. Columns start at 1: in `run_mode = { parallel = 1 }` the faulty `1` follows 24
    // characters, hence column 25. In the last-but-one row `'é'` is three characters but four
    // bytes, so it gets four carets. A leading byte-order mark is neither shown nor counted.
    const struct {
        const char* name;
        std::string_view text;
        std::string expected;
    } rows[] = {
        {"unknown key alone", "x = 1",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | x = 1\n"
         "  | ^\n"
         "unknown field `x`, expected " + all_fields + "\n"},
        {"byte-order mark is not a column", "\xEF\xBB\xBFtimeoutx = 1",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | timeoutx = 1\n"
         "  | ^^^^^^^^\n"
         "unknown field `timeoutx`, expected " + all_fields + "\n"},
        {"whole key marked", "\n\ntimeoutx = 1\n",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | timeoutx = 1\n"
         "  | ^^^^^^^^\n"
         "unknown field `timeoutx`, expected " + all_fields + "\n"},
        {"caret on enumeration value", "run_mode = { parallel = 1 }",
         "TOML parse error at line 1, column 25\n"
         "  |\n"
         "1 | run_mode = { parallel = 1 }\n"
         "  |                         ^\n"
         "expected table, found integer\n"},
        // Columns count characters, marks count bytes.
        {"characters before the fault", "system = 'é'\nmodel = 'ü'\ntimeout = 'é'\n",
         "TOML parse error at line 3, column 11\n"
         "  |\n"
         "3 | timeout = 'é'\n"
         "  |           ^^^^\n"
         "invalid type: string \"é\", expected u64\n"},
        {"marks stop at the line end", "[[hooks]]\nmatcher = 'x'\n",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [[hooks]]\n"
         "  | ^^^^^^^^^\n"
         "missing field `command`\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rendered(row.text), row.expected) << row.name;
    }
}

// A key typed without its quotes stands on the line the error quotes, and
// may be known nowhere else: its value is masked, the marks kept under
// what they point at.
TEST(ConfigFile, ErrorExcerptMasksTheValueOfASecretNamedLine)
{
    // The header keeps the column of the original text, while the marks are moved to fit the
    // masked line. In the unterminated string the fault lies at column 41, but `[masked]` fills
    // columns 17 to 24, so the caret stands at 25. A fault inside or behind the value but before
    // the line's end marks the mask itself, at most its eight characters. Everything from the
    // value to the end of the line is replaced, which also drops a closing brace or trailing text,
    // and a value repeated in the message is masked there too.
    const struct {
        const char* name;
        std::string_view text;
        std::string expected;
    } rows[] = {
        {"a key without quotes", "[harness.codex.env]\nCODEX_API_KEY = sk-proj-Xq7Lw2Zt9Rm4Kp8\n",
         "TOML parse error at line 2, column 17\n"
         "  |\n"
         "2 | CODEX_API_KEY = [masked]\n"
         "  |                 ^\n"
         "Error while parsing value: could not determine value type\n"},
        {"in an inline table", "[harness.codex]\nenv = { GH_PAT = ghp_Xq7Lw2Zt9Rm4Kp8 }\n",
         "TOML parse error at line 2, column 18\n"
         "  |\n"
         "2 | env = { GH_PAT = [masked]\n"
         "  |                  ^\n"
         "Error while parsing value: could not determine value type\n"},
        {"a value the message quotes too", "[harness.codex.env]\nCODEX_API_KEY = 12345678901234\n",
         "TOML parse error at line 2, column 17\n"
         "  |\n"
         "2 | CODEX_API_KEY = [masked]\n"
         "  |                 ^^^^^^^^\n"
         "invalid type: integer `[masked]`, expected a string\n"},
        {"a fault after the value", "[harness.codex.env]\n\"DB_PASS\" = \"Xq7Lw2Zt9Rm4Kp8\" x\n",
         "TOML parse error at line 2, column 31\n"
         "  |\n"
         "2 | \"DB_PASS\" = [masked]\n"
         "  |             ^^^^^^^^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
        {"a fault at the line's end", "[harness.codex.env]\nCODEX_API_KEY = \"sk-proj-Xq7Lw2Zt9Rm4Kp8\n",
         "TOML parse error at line 2, column 41\n"
         "  |\n"
         "2 | CODEX_API_KEY = [masked]\n"
         "  |                         ^\n"
         "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
         "prohibited\n"},
        {"the name marked, the value masked", "[harness.codex]\nOPENAI_API_KEY = \"sk-proj-Xq7Lw2Zt9Rm4Kp8\"\n",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | OPENAI_API_KEY = [masked]\n"
         "  | ^^^^^^^^^^^^^^\n"
         "unknown field `OPENAI_API_KEY`, expected one of `model`, `reasoning`, `bin`, `args`, `allowed_tools`, "
         "`denied_tools`, `hooks`, `settings`, `env`, `variant`\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rendered(row.text), row.expected) << row.name;
    }
}

TEST(ConfigFile, SyntaxErrorKeepsTheLayoutWithTheParsersWording)
{
    std::string text;
    for (int line = 1; line < 12; ++line) {
        text += "# line\n";
    }
    text += "a = [1,,]\n";
    const std::string out = rendered(text);
    std::vector<std::string> lines;
    std::istringstream split(out);
    for (std::string line; std::getline(split, line);) {
        lines.push_back(line);
    }
    // The lines are indexed below, so a wrong count has to end the test here; the whole report is
    // printed to show what came instead.
    ASSERT_EQ(lines.size(), 5U) << out;
    EXPECT_TRUE(lines[0].starts_with("TOML parse error at line 12, column ")) << out;
    EXPECT_EQ(lines[1], "   |");
    EXPECT_EQ(lines[2], "12 | a = [1,,]");
    // Only the presence of a caret and of some message is required. The column and the wording
    // belong to the TOML parser and may change with it.
    EXPECT_TRUE(lines[3].starts_with("   | ")) << out;
    EXPECT_NE(lines[3].find('^'), std::string::npos) << out;
    EXPECT_FALSE(lines[4].empty());
}

TEST(ConfigFile, ErrorWithoutPositionShowsItsKeyPath)
{
    TomlError error = toml_error("bad thing");
    EXPECT_EQ(error.render(), "bad thing\n");
    // Keys are added from the inside out, as an error passes up through nested tables: `codex`
    // first, then `harness` in front of it, giving `harness.codex`. The calls chain and change
    // `error` itself, which is why it can be rendered again afterwards.
    error.under_key("codex").under_key("harness");
    EXPECT_EQ(error.render(), "bad thing\nin `harness.codex`\n");
}

TEST(ConfigFile, KeyPathRecordsWhereTheFaultLies)
{
    // The path runs through the table header and the inline table down to the entry at fault, so
    // it names `A` and not just `env`.
    auto read = FileConfig::from_toml_str("[harness.codex.variant.fast]\nenv = { A = 1 }\n");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().key_path,
              (std::vector<std::string>{"harness", "codex", "variant", "fast", "env", "A"}));
}

TEST(ConfigFile, Lookups)
{
    // The data leaves gaps on purpose: `fast` has its own model and an empty `args`, `bare` is a
    // variant with no keys, and `goose` is a harness with no keys.
    const auto config = read_ok(
        "model = 'top'\nreasoning = 'low'\n"
        "[harness.codex]\nmodel = 'codex-model'\nbin = 'codex-bin'\nargs = ['--a']\n"
        "[harness.codex.variant.fast]\nmodel = 'fast-model'\nargs = []\n"
        "[harness.codex.variant.bare]\n"
        "[harness.goose]\n");
    struct Row {
        const char* identity;
        std::optional<std::string> model;
        std::optional<std::string> reasoning;
        std::optional<std::string> bin;
        std::vector<std::string> args;
        bool has_variant;
    };
    // An identity is a harness id with an optional `:variant`. A model comes from the variant,
    // else the harness, else the top level: `codex:fast` gives `fast-model`, `codex:bare` gives
    // `codex-model` and `goose` gives `top`. The empty `args` of `fast` counts as set and hides
    // the harness's `--a`, whereas `bare` sets none and inherits it. The undeclared `nightly`
    // falls back to its harness without an error.
    const Row rows[] = {
        {"codex:fast", "fast-model", "low", "codex-bin", {}, true},
        {"codex:bare", "codex-model", "low", "codex-bin", {"--a"}, true},
        {"codex:nightly", "codex-model", "low", "codex-bin", {"--a"}, false},
        {"codex", "codex-model", "low", "codex-bin", {"--a"}, false},
        {"goose", "top", "low", std::nullopt, {}, false},
        {"opencode:x", "top", "low", std::nullopt, {}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config.model_for(row.identity), row.model) << row.identity;
        EXPECT_EQ(config.reasoning_for(row.identity), row.reasoning) << row.identity;
        EXPECT_EQ(config.bin_for(row.identity), row.bin) << row.identity;
        EXPECT_EQ(config.args_for(row.identity), row.args) << row.identity;
        // A variant table without keys is still found; an undeclared variant, or an identity
        // without one, gives null.
        EXPECT_EQ(config.find_variant(row.identity) != nullptr, row.has_variant) << row.identity;
    }
}
