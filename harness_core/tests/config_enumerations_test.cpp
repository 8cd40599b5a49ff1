/*
 * Checks how the enumerated settings `run_mode`, `output_format` and `mode` are read from TOML,
 * and how the permission mode is also read from environment text and from JSON. The TOML cases go
 * through shared helpers: one gives the parsed configuration, the other the refusal together with
 * the source text it points at. The three routes accept different shapes and word their refusals
 * differently, so each has its own table of exact messages. A new or renamed mode changes the
 * expected text in all three tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config_test_support.hpp"
#include "domain/config/permission_mode.hpp"
#include "json/read.hpp"

using config_test::read_ok;
using config_test::read_outcome;
using namespace tavrin_core::domain::config;

TEST(ConfigEnumerations, TomlForms)
{
    // `pointed` is the stretch of input the error marks, with its quotes or braces, so a row fixes
    // the span as well as the wording.
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view message;
        std::string_view pointed;
    };
    // The wording depends on how many names there are: two are joined as "`a` or `b`", three or
    // more follow "one of". An unknown name is marked by its value when given as a string, and by
    // its bare key when given as a table.
    const Row rows[] = {
        {"two names", "run_mode = 'Parallel'", "unknown variant `Parallel`, expected `parallel` or `fallback`",
         "'Parallel'"},
        {"three names", "output_format = 'jsonl'",
         "unknown variant `jsonl`, expected one of `text`, `json`, `stream-json`", "'jsonl'"},
        {"six names", "mode = 'readonly'",
         "unknown variant `readonly`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, `bypass`",
         "'readonly'"},
        {"no case folding", "mode = 'Plan'",
         "unknown variant `Plan`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, `bypass`",
         "'Plan'"},
        {"harness word", "mode = 'bypassPermissions'",
         "unknown variant `bypassPermissions`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, "
         "`bypass`",
         "'bypassPermissions'"},
        {"empty table", "run_mode = {}", "wanted exactly 1 element, found 0 elements", "{}"},
        {"two entries", "run_mode = { parallel = {}, fallback = {} }",
         "wanted exactly 1 element, more than 1 element", "{ parallel = {}, fallback = {} }"},
        {"integer inside", "run_mode = { parallel = 1 }", "expected table, found integer", "1"},
        {"string inside", "mode = { edit = 'x' }", "expected table, found string", "'x'"},
        {"date inside", "mode = { edit = 1979-05-27 }", "expected table, found datetime", "1979-05-27"},
        {"full table inside", "run_mode = { parallel = { x = 1 } }", "expected empty table", "{ x = 1 }"},
        {"full array inside", "output_format = { json = [1] }", "expected empty array", "[1]"},
        {"unknown key", "run_mode = { serial = {} }", "unknown variant `serial`, expected `parallel` or `fallback`",
         "serial"},
        {"integer", "run_mode = 1", "wanted string or table", "1"},
        {"boolean", "mode = true", "wanted string or table", "true"},
        {"integer mode", "mode = 2", "wanted string or table", "2"},
        {"array", "output_format = ['json']", "wanted string or table", "['json']"},
    };
    for (const auto& row : rows) {
        const auto outcome = read_outcome(row.text);
        EXPECT_EQ(outcome.message, row.message) << row.name;
        EXPECT_EQ(outcome.pointed, row.pointed) << row.name;
    }

    // A variant is either a string or a one-entry table whose key is the name and whose value is
    // an empty table or array. The header `[run_mode.fallback]` parses to that same shape, as if
    // written `run_mode = { fallback = {} }`.
    EXPECT_EQ(read_ok("run_mode = 'parallel'").run_mode, RunMode::parallel);
    EXPECT_EQ(read_ok("run_mode = { parallel = {} }").run_mode, RunMode::parallel);
    EXPECT_EQ(read_ok("run_mode = { parallel = [] }").run_mode, RunMode::parallel);
    EXPECT_EQ(read_ok("[run_mode.fallback]").run_mode, RunMode::fallback);
    EXPECT_EQ(read_ok("output_format = 'stream-json'").output_format, OutputFormat::stream_json);
    EXPECT_EQ(read_ok("mode = { edit = {} }").mode, PermissionMode::edit);
    EXPECT_EQ(read_ok("mode = { edit = [] }").mode, PermissionMode::edit);
    EXPECT_EQ(read_ok("mode = 'read-only'").mode, PermissionMode::read_only);
}

TEST(ConfigEnumerations, PermissionModeFromEnvironmentText)
{
    // Unlike the TOML and JSON messages, this list has no backquotes around the names.
    const std::string list = "read-only, plan, default, edit, auto, bypass";
    EXPECT_EQ(permission_mode_variant_list(), list);
    EXPECT_EQ(permission_mode_from_env_str("auto"), PermissionMode::auto_);
    // The text is matched as it stands, so case, a leading space and an underscore in place of the
    // hyphen all count. An empty text is refused here, although an empty `TAVRIN_MODE` never gets
    // this far: the environment layer takes it as unset.
    const std::pair<std::string_view, std::string> refused[] = {
        {"Bypass", "must be one of " + list + ", got `Bypass`"},
        {"", "must be one of " + list + ", got ``"},
        {" plan", "must be one of " + list + ", got ` plan`"},
        {"read_only", "must be one of " + list + ", got `read_only`"},
    };
    for (const auto& [text, message] : refused) {
        EXPECT_EQ(permission_mode_from_env_str(text).error(), message) << text;
    }
}

TEST(ConfigEnumerations, PermissionModeJson)
{
    using nlohmann::ordered_json;
    const auto from_value = [](ordered_json value) {
        return platform::json::from_value<PermissionMode>(std::move(value), read_permission_mode);
    };
    // Codes 0 to 5 match the six listed names; a seventh mode would go unchecked until this bound
    // is raised.
    for (std::uint8_t code = 0; code < 6; ++code) {
        const auto mode = static_cast<PermissionMode>(code);
        const auto written = permission_mode_to_json(mode);
        EXPECT_EQ(written, ordered_json(std::string(permission_mode_name(mode))));
        EXPECT_EQ(from_value(written), mode) << written.dump();
    }
    EXPECT_EQ(permission_mode_to_json(PermissionMode::plan).dump(), "\"plan\"");
    // The JSON map form wants `null` as its payload, where TOML wants an empty table or array;
    // `{"bypass":{}}` is therefore refused below.
    EXPECT_EQ(from_value(ordered_json::parse(R"({"bypass":null})")), PermissionMode::bypass);

    const std::string six = "one of `read-only`, `plan`, `default`, `edit`, `auto`, `bypass`";
    // The key is checked before its payload: `{"acceptEdits":1}` is refused for the unknown name,
    // not for the integer.
    const std::pair<const char*, std::string> refused[] = {
        {R"({"bypass":true})", "invalid type: boolean `true`, expected unit"},
        {R"({"bypass":{}})", "invalid type: map, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"plan":null,"edit":null})", "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"("Plan")", "unknown variant `Plan`, expected " + six},
        {R"({"acceptEdits":1})", "unknown variant `acceptEdits`, expected " + six},
    };
    for (const auto& [json, message] : refused) {
        const auto read = from_value(ordered_json::parse(json));
        // Stops at a value wrongly accepted, since only a refusal has an error to read.
        ASSERT_FALSE(read) << json;
        EXPECT_EQ(read.error().message(), message) << json;
    }
    // Read from text, a refusal says where it stopped.
    const auto text = platform::json::from_text<PermissionMode>("\"readonly\"", read_permission_mode);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().position().has_value());
}
