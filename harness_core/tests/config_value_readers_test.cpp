/*
 * Checks which kinds and sizes of TOML value the configuration's fields accept, and what a refusal
 * says and points at. Rows of input go through check_rows, which compares the message and, for
 * refused text, the source text under the error. Where acceptance alone proves too little, read_ok
 * fetches the configuration and the stored value is compared. The cases run from plain scalars and
 * oversized numbers to lists, maps, raw values and history labels.
 */
#include <gtest/gtest.h>

#include <span>

#include "config_test_support.hpp"

using config_test::read_outcome;
using config_test::read_ok;

namespace {

// The members are views, so text put together at run time has to live in a named string that
// outlasts the rows; a temporary would leave them dangling.
struct Row {
    const char* name;
    std::string_view text;
    std::string_view message;  // empty: the file reads
    std::string_view pointed;  // the text the error's span covers
};

void check_rows(std::span<const Row> rows)
{
    for (const auto& row : rows) {
        const auto outcome = read_outcome(row.text);
        EXPECT_EQ(outcome.message, row.message) << row.name;
        // Accepted rows leave `pointed` empty, and nothing is claimed about it for them.
        if (!row.message.empty()) {
            EXPECT_EQ(outcome.pointed, row.pointed) << row.name;
        }
    }
}

}  // namespace

TEST(ConfigValueReaders, ScalarsRefuseOtherKinds)
{
    const Row rows[] = {
        {"timeout string", "timeout = '30'", "invalid type: string \"30\", expected u64", "'30'"},
        {"timeout float", "timeout = 30.0", "invalid type: floating point `30.0`, expected u64", "30.0"},
        {"timeout negative", "timeout = -1", "invalid value: integer `-1`, expected u64", "-1"},
        {"timeout fraction", "timeout = 1.5", "invalid type: floating point `1.5`, expected u64", "1.5"},
        {"timeout zero", "timeout = 0", "", ""},
        {"max_parallel negative", "max_parallel = -1", "invalid value: integer `-1`, expected usize", "-1"},
        {"max_parallel zero", "max_parallel = 0", "", ""},
        {"u32 largest", "schema_max_retries = 4294967295", "", ""},
        {"u32 above", "schema_max_retries = 4294967296",
         "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {"u32 negative", "server_overloaded_max_retries = -1", "invalid value: integer `-1`, expected u32", "-1"},
        {"bool as string", "stream = 'true'", "invalid type: string \"true\", expected a boolean", "'true'"},
        {"bool as integer", "stream = 1", "invalid type: integer `1`, expected a boolean", "1"},
        {"text as integer", "model = 5", "invalid type: integer `5`, expected a string", "5"},
        {"text as date", "model = 1979-05-27", "invalid type: map, expected a string", "1979-05-27"},
        {"text as table", "system = {}", "invalid type: map, expected a string", "{}"},
        {"float without exponent", "model = 1e21",
         "invalid type: floating point `1000000000000000000000.0`, expected a string", "1e21"},
        {"special float", "model = -inf", "invalid type: floating point `-inf`, expected a string", "-inf"},
        {"escaped string", "timeout = \"a\\\"b\\\\c\\td\\u0001\"",
         "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\", expected u64", "\"a\\\"b\\\\c\\td\\u0001\""},
    };
    check_rows(rows);
}

// The wording follows the size of the number. Up to 2^64 - 1 it is a plain integer, which a u64
// field accepts; beyond that it is named `as i128`, from 2^127 `as u128`, and past 128 bits it has
// overflowed. Raw values are stricter: 2^63 fits `timeout` but is refused inside `settings`. An
// enumeration asks for a string or table whatever the size. A float that is too small becomes zero
// and reads, while one that is too large is refused.
TEST(ConfigValueReaders, NumbersBeyondTheParsersRange)
{
    const Row rows[] = {
        {"u64 above i64", "timeout = 9223372036854775808", "", ""},
        {"largest usize", "max_parallel = 18446744073709551615", "", ""},
        {"u32 given u64", "schema_max_retries = 9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected u32", "9223372036854775808"},
        {"above u64", "timeout = 18446744073709551616",
         "invalid type: integer `18446744073709551616` as i128, expected u64", "18446744073709551616"},
        {"below i64", "timeout = -9223372036854775809",
         "invalid type: integer `-9223372036854775809` as i128, expected u64", "-9223372036854775809"},
        {"above i128", "model = 0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF",
         "invalid type: integer `340282366920938463463374607431768211455` as u128, expected a string",
         "0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF"},
        {"above u128", "model = 999999999999999999999999999999999999999999999", "integer number overflowed",
         "999999999999999999999999999999999999999999999"},
        {"raw u64", "[harness.codex]\nsettings = { a = [1, 9223372036854775808] }",
         "u64 value was too large", "9223372036854775808"},
        {"raw u128", "[harness.codex]\nhooks = 170141183460469231731687303715884105728",
         "invalid type: integer `170141183460469231731687303715884105728` as u128, expected any valid TOML value",
         "170141183460469231731687303715884105728"},
        {"enumeration", "run_mode = 99999999999999999999", "wanted string or table", "99999999999999999999"},
        {"float too large", "timeout = -1_000e400", "floating-point number overflowed", "-1_000e400"},
        {"raw float too large", "[harness.codex]\nsettings = { a = [1.5, 2e999] }", "floating-point number overflowed",
         "2e999"},
        {"float too large for an enumeration", "mode = 1e400", "wanted string or table", "1e400"},
        {"float too small is zero", "[harness.codex]\nsettings = 1e-400", "", ""},
        {"second of two in a list", "models = ['a', 10000000000000000000, 10000000000000000001]",
         "invalid type: integer `10000000000000000000`, expected a string", "10000000000000000000"},
    };
    check_rows(rows);

    // A row without a message shows only that the text was accepted. These values would turn
    // negative or be cut if they passed through a signed 64-bit integer.
    EXPECT_EQ(read_ok("timeout = 18446744073709551615").timeout, 18446744073709551615ULL);
    EXPECT_EQ(read_ok("timeout = 0xFFFF_FFFF_FFFF_FFFF").timeout, 18446744073709551615ULL);
    EXPECT_EQ(read_ok("max_parallel = 9223372036854775808").max_parallel, 9223372036854775808ULL);
}

// A wrong container is pointed at as a whole, a wrong element by itself. Map entries are checked
// in key order, so `A = true` is reported although `B = 2` is written first.
TEST(ConfigValueReaders, ListsAndMaps)
{
    const Row rows[] = {
        {"list as string", "models = 'x'", "invalid type: string \"x\", expected a sequence", "'x'"},
        {"list with integer", "models = ['a', 1]", "invalid type: integer `1`, expected a string", "1"},
        {"map as array", "env = ['A=1']", "invalid type: sequence, expected a map", "['A=1']"},
        {"map with integer", "env = { A = 1 }", "invalid type: integer `1`, expected a string", "1"},
        {"map first bad value in key order", "env = { B = 2, A = true }",
         "invalid type: boolean `true`, expected a string", "true"},
    };
    check_rows(rows);

    const auto config = read_ok("models = []\nenv = { B = '2', A = '1' }\n");
    // An empty list must be set, not absent; the assertion guards the dereference on the next
    // line.
    ASSERT_TRUE(config.models.has_value());
    EXPECT_TRUE(config.models->empty());
    // Copied into a vector so that the order of iteration is compared too: A comes first although
    // the text starts with B.
    const std::vector<std::pair<std::string, std::string>> env(config.env.begin(), config.env.end());
    EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
}

TEST(ConfigValueReaders, RawValuesAreHeldWhole)
{
    using tavrin_core::domain::config::TomlValue;
    const auto config = read_ok("[harness.codex]\nsettings = { b = 1, a = [1, 'x', { c = true }] }\n");
    // The leaf types are spelled out, so the comparison covers the kind of each value and not just
    // its content.
    const TomlValue expected{TomlValue::Table{
        {"a", TomlValue{TomlValue::Array{
                  TomlValue{std::int64_t{1}},
                  TomlValue{std::string("x")},
                  TomlValue{TomlValue::Table{{"c", TomlValue{true}}}},
              }}},
        {"b", TomlValue{std::int64_t{1}}},
    }};
    EXPECT_EQ(config.harness.at("codex").settings, expected);
}

TEST(ConfigValueReaders, HistoryLabels)
{
    // One more than the 64 characters a key may have.
    const std::string long_key(65, 'k');
    const std::string value_256(256, 'v');
    const std::string value_257(257, 'v');
    // 256 two-byte characters: within the limit, which counts characters.
    std::string wide_256;
    // 256 characters but 512 bytes, so a limit counted in bytes would refuse it.
    for (int i = 0; i < 256; ++i) {
        wide_256 += "\xC3\xA9";
    }
    const std::string key_line = "history_labels = { " + long_key + " = 'v' }";
    const std::string ok_256 = "history_labels = { a = '" + value_256 + "' }";
    const std::string bad_257 = "history_labels = { a = '" + value_257 + "' }";
    const std::string wide = "history_labels = { a = '" + wide_256 + "' }";
    const std::string key_message = "invalid history label key `" + long_key +
                                    "`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a "
                                    "letter or digit";
    // A broken label rule points at the whole inline table, but a value of the wrong kind points
    // at itself, as in the last row. `history_labels = ` is 17 characters long, so substr(17)
    // leaves the table. With two bad labels, `A` (0x41) is reported before `b` (0x62).
    const Row rows[] = {
        {"accepted", "history_labels = { team = 'core' }", "", ""},
        {"leading hyphen", "history_labels = { '-x' = 'v' }",
         "invalid history label key `-x`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a "
         "letter or digit",
         "{ '-x' = 'v' }"},
        {"blank in key", "history_labels = { 'a b' = 'v' }",
         "invalid history label key `a b`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with "
         "a letter or digit",
         "{ 'a b' = 'v' }"},
        {"key too long", key_line, key_message, std::string_view(key_line).substr(17)},
        {"empty value", "history_labels = { a = '' }", "invalid history label `a`: value must not be empty",
         "{ a = '' }"},
        {"256 characters", ok_256, "", ""},
        {"256 wide characters", wide, "", ""},
        {"257 characters", bad_257, "invalid history label `a`: value exceeds 256 characters",
         std::string_view(bad_257).substr(17)},
        {"tab", "history_labels = { a = \"x\\ty\" }",
         "invalid history label `a`: value must not contain control characters", "{ a = \"x\\ty\" }"},
        {"C1 control", "history_labels = { a = \"x\\u0085\" }",
         "invalid history label `a`: value must not contain control characters", "{ a = \"x\\u0085\" }"},
        {"first key in byte order", "history_labels = { b = '', A = '' }",
         "invalid history label `A`: value must not be empty", "{ b = '', A = '' }"},
        {"not strings", "history_labels = { a = 1 }", "invalid type: integer `1`, expected a string", "1"},
    };
    check_rows(rows);

    const auto empty = read_ok("history_labels = {}");
    ASSERT_TRUE(empty.history_labels.has_value());
    EXPECT_TRUE(empty.history_labels->empty());
}
