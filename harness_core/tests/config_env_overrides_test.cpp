// The configuration layer built from the `TAVRIN_` variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_env_support.hpp"
#include "config_test_support.hpp"
#include "domain/config/env_overrides.hpp"

using config_test::read_ok;
using config_test::ScopedEnv;
using namespace tavrin_core::domain::config;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// What the variables in `settings`, and no other loader variable, come to.
std::expected<std::optional<FileConfig>, std::string> overrides_of(const Settings& settings)
{
    // Must come before the loop, because its constructor clears the loader variables and would
    // wipe what the loop sets. The old values come back when it goes out of scope, after
    // `env_overrides()` has produced the result.
    ScopedEnv env;
    for (const auto& [name, value] : settings) {
        env.set(name, value);
    }
    return env_overrides();
}

}  // namespace

// The result has two levels: the outer one tells whether a value was refused, the inner one
// whether there is a layer at all. Having nothing to set is a success without a layer, not an
// error and not an empty layer.
TEST(ConfigEnvOverrides, NoLayerWhenNothingIsSet)
{
    // Empty and non-UTF-8 values are dropped before they are parsed; otherwise `\xff` in
    // `TAVRIN_TIMEOUT` would be refused as a non-integer.
    const std::vector<std::pair<const char*, Settings>> cases = {
        {"nothing set", {}},
        {"all empty", {{"TAVRIN_ALL", ""}, {"TAVRIN_HARNESSES", ""}, {"TAVRIN_TIMEOUT", ""}, {"TAVRIN_MODE", ""}}},
        {"not UTF-8 counts as unset", {{"TAVRIN_MODEL", "\xff"}, {"TAVRIN_TIMEOUT", "\xff"}}},
    };
    for (const auto& [name, settings] : cases) {
        auto layer = overrides_of(settings);
        // The streamed `layer.error()` is evaluated only if the assertion fails, so it is not read
        // from a result that holds a value.
        ASSERT_TRUE(layer) << name << ": " << layer.error();
        EXPECT_FALSE(*layer) << name;
    }
}

// Each row pairs variables with the TOML text that must give an equal configuration, which ties
// the environment reader to the file reader.
TEST(ConfigEnvOverrides, ValuesSetTheirKeys)
{
    // The list `" codex ,\t ,claude-code"` splits into three pieces, the middle one blank after
    // trimming, so two remain; a lone comma leaves none but still sets the key. 4294967296 is
    // 2^32, one more than 32 bits hold: `max_parallel` takes it, while the next test shows
    // `schema_max_retries` refusing it. A label splits at its first `=`, so `run=a=b` gives `run`
    // the value `a=b`.
    const std::vector<std::tuple<const char*, Settings, const char*>> cases = {
        {"false still sets", {{"TAVRIN_ALL", "false"}}, "all = false\n"},
        {"TRUE", {{"TAVRIN_STREAM", "TRUE"}}, "stream = true\n"},
        {"True", {{"TAVRIN_STREAM", "True"}}, "stream = true\n"},
        {"1", {{"TAVRIN_HISTORY", "1"}}, "history = true\n"},
        {"0", {{"TAVRIN_REQUIRE_AVAILABLE", "0"}}, "require_available = false\n"},
        {"list pieces trimmed, blanks dropped", {{"TAVRIN_HARNESSES", " codex ,\t ,claude-code"}},
         "harnesses = [\"codex\", \"claude-code\"]\n"},
        {"a lone comma is the empty list", {{"TAVRIN_EXCLUDE", ","}}, "exclude = []\n"},
        {"duplicates stay", {{"TAVRIN_MODELS", "a,a"}}, "models = [\"a\", \"a\"]\n"},
        {"text untouched", {{"TAVRIN_MODEL", " "}}, "model = \" \"\n"},
        {"a plus sign", {{"TAVRIN_TIMEOUT", "+30"}}, "timeout = 30\n"},
        {"leading zeros", {{"TAVRIN_SCHEMA_MAX_RETRIES", "007"}}, "schema_max_retries = 7\n"},
        {"64 bits for max_parallel", {{"TAVRIN_MAX_PARALLEL", "4294967296"}}, "max_parallel = 4294967296\n"},
        {"every kind at once",
         {{"TAVRIN_MODE", "read-only"},
          {"TAVRIN_OUTPUT_FORMAT", "stream-json"},
          {"TAVRIN_RUN_MODE", "parallel"},
          {"TAVRIN_SERVER_OVERLOADED_MAX_RETRIES", "0"},
          {"TAVRIN_SYSTEM", "s"},
          {"TAVRIN_REASONING", "r"},
          {"TAVRIN_BYPASS", "1"},
          {"TAVRIN_SCHEMA_FILE", "f"},
          {"TAVRIN_HISTORY_DIR", "d"},
          {"TAVRIN_HISTORY_POINTER_FILE", "p"},
          {"TAVRIN_HISTORY_LABELS", "team=red, run=a=b"}},
         "mode = \"read-only\"\noutput_format = \"stream-json\"\nrun_mode = \"parallel\"\n"
         "server_overloaded_max_retries = 0\nsystem = \"s\"\nreasoning = \"r\"\nbypass = true\n"
         "schema_file = \"f\"\nhistory_dir = \"d\"\nhistory_pointer_file = \"p\"\n"
         "history_labels = { team = \"red\", run = \"a=b\" }\n"},
    };
    for (const auto& [name, settings, expected] : cases) {
        auto layer = overrides_of(settings);
        ASSERT_TRUE(layer) << name << ": " << layer.error();
        ASSERT_TRUE(*layer) << name;
        // Comparing the whole configuration also catches a variable that sets a key besides its
        // own.
        EXPECT_EQ(**layer, read_ok(expected)) << name;
    }
}

TEST(ConfigEnvOverrides, RefusedValues)
{
    // The mode list is the plain one, without backquotes; the lists for the output format and run
    // mode carry them.
    const std::string modes = "read-only, plan, default, edit, auto, bypass";
    // 18446744073709551616 is 2^64, one past the largest 64-bit value. `team=red,` leaves an empty
    // last piece, which is refused for labels although blank pieces of a list are dropped. The
    // rows with two faults fix which is reported: the bad `TAVRIN_BYPASS` before the bad
    // `TAVRIN_TIMEOUT`, and the bad `TAVRIN_STREAM` before the unknown harness id, so ids are
    // checked after that value is parsed.
    const std::vector<std::tuple<Settings, std::string>> cases = {
        {{{"TAVRIN_STREAM", "yes"}}, "`TAVRIN_STREAM` must be `true` or `false`, got `yes`"},
        {{{"TAVRIN_STREAM", " true"}}, "`TAVRIN_STREAM` must be `true` or `false`, got ` true`"},
        {{{"TAVRIN_TIMEOUT", "-30"}}, "`TAVRIN_TIMEOUT` must be a non-negative integer, got `-30`"},
        {{{"TAVRIN_TIMEOUT", "30s"}}, "`TAVRIN_TIMEOUT` must be a non-negative integer, got `30s`"},
        {{{"TAVRIN_TIMEOUT", "+"}}, "`TAVRIN_TIMEOUT` must be a non-negative integer, got `+`"},
        {{{"TAVRIN_TIMEOUT", " 30"}}, "`TAVRIN_TIMEOUT` must be a non-negative integer, got ` 30`"},
        {{{"TAVRIN_TIMEOUT", "18446744073709551616"}},
         "`TAVRIN_TIMEOUT` must be a non-negative integer, got `18446744073709551616`"},
        {{{"TAVRIN_SCHEMA_MAX_RETRIES", "4294967296"}},
         "`TAVRIN_SCHEMA_MAX_RETRIES` must be a non-negative integer, got `4294967296`"},
        {{{"TAVRIN_OUTPUT_FORMAT", "JSON"}},
         "`TAVRIN_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `JSON`"},
        {{{"TAVRIN_RUN_MODE", "Parallel"}}, "`TAVRIN_RUN_MODE` must be one of `parallel`, `fallback`, got `Parallel`"},
        {{{"TAVRIN_MODE", "Bypass"}}, "`TAVRIN_MODE` must be one of " + modes + ", got `Bypass`"},
        {{{"TAVRIN_HISTORY_LABELS", "team=red,"}}, "invalid history label ``: expected KEY=VALUE"},
        {{{"TAVRIN_BYPASS", "maybe"}, {"TAVRIN_TIMEOUT", "soon"}},
         "`TAVRIN_BYPASS` must be `true` or `false`, got `maybe`"},
        {{{"TAVRIN_ALL", "true"}, {"TAVRIN_HARNESSES", "codex"}},
         "`all = true` and `harnesses` are mutually exclusive"},
        {{{"TAVRIN_HARNESSES", "nope"}, {"TAVRIN_STREAM", "bad"}},
         "`TAVRIN_STREAM` must be `true` or `false`, got `bad`"},
        {{{"TAVRIN_EXCLUDE", "nope"}},
         "unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, qwen, crush, copilot, cursor"},
    };
    for (const auto& [settings, message] : cases) {
        auto layer = overrides_of(settings);
        ASSERT_FALSE(layer) << message;
        EXPECT_EQ(layer.error(), message);
    }
}
