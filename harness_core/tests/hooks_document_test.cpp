// What a pre-tool hook looks like in each harness's files, and how it is
// merged into what a user already has there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"
#include "io/hooks/hook_document.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

namespace {

using namespace tavrin_core::io::hooks;
using tavrin_core::domain::harness::find_descriptor;
using tavrin_core::domain::harness::HookEntryShape;
using tavrin_core::domain::harness::HookPlacement;
using tavrin_core::domain::harness::TextList;

// A text that does not parse is recorded as a non-fatal failure and gives a default Value, so the
// test carries on without dereferencing an empty result.
Value parsed(std::string_view text)
{
    auto value = platform::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

// The dump keeps members in their stored order, so comparing this text checks member order too,
// which json_equal ignores.
std::string compact(const Value& value)
{
    return platform::json::dump(value);
}

// The hook document of a harness whose hook lives in a JSON file.
Value document_for(std::string_view id, const HookSpec& spec)
{
    // The branch is chosen at compile time for each kind of placement: one with a `shape` member
    // yields entries wrapped in its key path, any other fails the test and yields a default Value.
    // The id must be a known one, since the descriptor is dereferenced unchecked.
    return std::visit(
        [&](const auto& placement) -> Value {
            if constexpr (requires { placement.shape; }) {
                return nest_under_key_path(placement.key_path, hook_entries_json(spec, placement.shape));
            } else {
                ADD_FAILURE() << id << " has no JSON hook document";
                return Value();
            }
        },
        find_descriptor(id)->hook_placement.value);
}

TEST(HookDocument, EntryShapeOfEachHarness)
{
    // With matcher and timeout unset, these members must be absent from the output, not written as
    // null.
    const HookSpec bare{.command = "c"};
    const HookSpec full{.command = "c", .matcher = "Bash", .timeout = 5};
    struct Case {
        const char* id;
        const HookSpec& spec;
        const char* expected;
    };
    // The same full spec loses whatever a shape does not carry: qwen and codex drop the timeout,
    // copilot drops matcher and timeout but writes the command twice, and cursor repeats the bare
    // command under four events.
    const Case cases[] = {
        {"claude-code", bare, R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"c"}]}]}})"},
        {"claude-code", full,
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c","timeout":5}]}]}})"},
        {"goose", full,
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c","timeout":5}]}]}})"},
        {"qwen", full, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c"}]}]}})"},
        {"codex", full, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c"}]}]}})"},
        {"crush", full, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","command":"c","timeout":5}]}})"},
        {"crush", bare, R"({"hooks":{"PreToolUse":[{"command":"c"}]}})"},
        {"copilot", full, R"({"hooks":{"preToolUse":[{"type":"command","bash":"c","powershell":"c"}]}})"},
        {"cursor", full,
         R"({"hooks":{"beforeShellExecution":[{"command":"c"}],"beforeReadFile":[{"command":"c"}],)"
         R"("beforeMCPExecution":[{"command":"c"}],"preToolUse":[{"command":"c"}]}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact(document_for(c.id, c.spec)), c.expected) << c.id;
    }
}

TEST(HookDocument, KeyPathsNestOutermostFirst)
{
    static constexpr std::array<std::string_view, 2> keys{"a", "b"};
    EXPECT_EQ(compact(nest_under_key_path(keys, Value(1))), R"({"a":{"b":1}})");
    // An empty key path adds no wrapper, so the value comes back as it was.
    EXPECT_EQ(compact(nest_under_key_path(TextList{}, Value(1))), "1");
}

// Objects merge member by member, arrays gain only the items they do not yet hold, and in every
// other case here the incoming value wins.
TEST(HookDocument, MergeKeepsWhatIsThere)
{
    const std::string hook = R"({"hooks":{"PreToolUse":[{"command":"new"}]}})";
    struct Case {
        const char* name;
        std::string existing;
        std::string incoming;
        std::string merged;
    };
    // In the number case, [1,-1] meets [1.0,-1,1]: 1.0 equals neither item and is appended, while
    // -1 and 1 are already there, giving [1,-1,1.0].
    const Case cases[] = {
        {"other settings keep their places; hooks appended", R"({"model":"x","env":{"A":"1"}})", hook,
         R"({"model":"x","env":{"A":"1"},"hooks":{"PreToolUse":[{"command":"new"}]}})"},
        {"after the hooks of the same event", R"({"hooks":{"PreToolUse":[{"command":"old"}],"Stop":[]},"z":1})", hook,
         R"({"hooks":{"PreToolUse":[{"command":"old"},{"command":"new"}],"Stop":[]},"z":1})"},
        {"an equal entry in another member order is not repeated",
         R"({"hooks":{"PreToolUse":[{"b":2,"a":1}]}})", R"({"hooks":{"PreToolUse":[{"a":1,"b":2}]}})",
         R"({"hooks":{"PreToolUse":[{"b":2,"a":1}]}})"},
        {"hooks of another kind are replaced", R"({"hooks":"off"})", hook, hook},
        {"a document that is no object is replaced", "[1,2]", hook, hook},
        {"1 and 1.0 are different values", "[1,-1]", "[1.0,-1,1]", "[1,-1,1.0]"},
        {"scalars take the new value", R"({"v":1})", R"({"v":"1"})", R"({"v":"1"})"},
    };
    for (const Case& c : cases) {
        const Value existing = parsed(c.existing);
        const Value once = merge_json(existing, parsed(c.incoming));
        EXPECT_EQ(compact(once), c.merged) << c.name;
        // Merging the same document a second time must change nothing, otherwise repeated installs
        // would pile up duplicate hooks.
        EXPECT_TRUE(json_equal(merge_json(once, parsed(c.incoming)), once)) << c.name << ": merging again";
        // The input is compared with a fresh parse of its own text, which would reveal a merge
        // that altered its argument in place.
        EXPECT_EQ(compact(existing), compact(parsed(c.existing))) << c.name << ": input untouched";
    }
}

// Member order does not count, but array order, extra members and the difference between integer
// and floating-point numbers do.
TEST(HookDocument, Equality)
{
    EXPECT_TRUE(json_equal(parsed(R"({"a":[1,{"b":null}],"c":true})"), parsed(R"({"c":true,"a":[1,{"b":null}]})")));
    EXPECT_FALSE(json_equal(parsed("[1,2]"), parsed("[2,1]")));
    EXPECT_FALSE(json_equal(parsed("1"), parsed("1.0")));
    EXPECT_FALSE(json_equal(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":1})")));
    // A number built in code must equal the same number read from text, or a generated entry would
    // not be recognised in an existing file.
    EXPECT_TRUE(json_equal(Value(std::int64_t{3}), parsed("3")));
}

TEST(HookDocument, GooseManifest)
{
    // std::get throws if the descriptor holds another kind of placement, which fails the test.
    const auto& goose = std::get<HookPlacement::PluginDir>(find_descriptor("goose")->hook_placement.value);
    HookSpec spec{.command = "c", .plugin_name = "tavrin-mock"};
    EXPECT_EQ(compact(goose_manifest(goose.manifest_template, spec)),
              R"({"name":"tavrin-mock","version":"0.1.0","description":"Pre-tool hook installed by tavrin."})");
    // The quotes must be escaped exactly once in the dumped manifest, so the description has to go
    // in as plain text.
    spec.description = "Mocks \"tools\".";
    EXPECT_EQ(compact(goose_manifest(goose.manifest_template, spec)),
              R"({"name":"tavrin-mock","version":"0.1.0","description":"Mocks \"tools\"."})");
    // Without a plugin name the manifest falls back to "tavrin".
    spec.plugin_name.reset();
    EXPECT_EQ(goose_manifest(goose.manifest_template, spec)["name"], "tavrin");
}

TEST(HookDocument, OpencodePluginScript)
{
    const auto& opencode = std::get<HookPlacement::ScriptPlugin>(find_descriptor("opencode")->hook_placement.value);
    // The double space and the tab check that a run of blanks separates arguments once, without
    // producing empty ones.
    const HookSpec spec{.command = "/bin/t  mock\topencode --rules /r/{name}.json", .plugin_name = "tavrin-mock"};
    const std::string script = opencode_plugin_script(opencode.script_template, spec);

    EXPECT_TRUE(script.starts_with("// tavrin-mock OpenCode plugin \xe2\x80\x94 installed by tavrin.\n//\n"));
    // The export name has an underscore because a hyphen is not allowed in a JavaScript
    // identifier; the header comment keeps the name as given.
    const std::size_t header_end = script.find("\n\nexport const tavrin_mock = async ({ directory }) => ({\n");
    // This has to stop the test, because the position is used as an iterator offset next.
    ASSERT_NE(header_end, std::string::npos);
    // The range includes the newline at header_end itself, so the count of 8 is the number of
    // header lines.
    EXPECT_EQ(std::count(script.begin(), script.begin() + static_cast<long>(header_end) + 1, '\n'), 8);
    // The command is split into arguments, and `{name}` in it is replaced.
    EXPECT_NE(script.find(R"(Bun.spawn(["/bin/t","mock","opencode","--rules","/r/tavrin-mock.json"], {)"),
              std::string::npos);
    EXPECT_NE(script.find(R"("Blocked by tavrin-mock")"), std::string::npos);
    EXPECT_NE(script.find(R"("tool.execute.before": async (input, output) => {)"), std::string::npos);
    EXPECT_TRUE(script.ends_with("\n});\n"));
    EXPECT_EQ(script.find("{export}"), std::string::npos);
    EXPECT_EQ(script, opencode_plugin_script(opencode.script_template, spec));

    // A command of blanks alone gives an empty argument list, not a list holding one empty string.
    EXPECT_NE(opencode_plugin_script(opencode.script_template, HookSpec{.command = " \t "}).find("Bun.spawn([], {"),
              std::string::npos);
}

// Replacement works per character, not per byte: the two-byte é becomes one underscore and the dot
// another, giving "caf__x". A leading digit gets an underscore in front, and an empty name becomes
// a single underscore.
TEST(HookDocument, ExportIdentifiers)
{
    EXPECT_EQ(plugin_export_identifier("tavrin-mock"), "tavrin_mock");
    EXPECT_EQ(plugin_export_identifier("9lives"), "_9lives");
    EXPECT_EQ(plugin_export_identifier(""), "_");
    EXPECT_EQ(plugin_export_identifier("caf\xc3\xa9.x"), "caf__x");
}

// A digit may come first, but a dot or hyphen may not, though both are accepted later in the name.
TEST(HookDocument, SafeHookNames)
{
    for (const char* good : {"tavrin", "tavrin-mock", "a.b_c", "9lives"}) {
        EXPECT_TRUE(is_safe_hook_name(good)) << good;
    }
    // The list holds std::string so that the 65-character name, refused for its length alone, can
    // stand beside the literals.
    for (const std::string& bad : std::vector<std::string>{"", "..", ".hidden", "-x", "a/b", "a\\b", "a\"b", "a b",
                                                           "caf\xc3\xa9", std::string(65, 'a'), "a\nb"}) {
        EXPECT_FALSE(is_safe_hook_name(bad)) << bad;
    }
}

TEST(HookDocument, FileTextLayout)
{
    EXPECT_EQ(json_file_text(parsed(R"({"version":1,"hooks":{"e":[{"command":"c\u00e9"}],"x":{},"y":[]}})")),
              "{\n"
              "  \"version\": 1,\n"
              "  \"hooks\": {\n"
              "    \"e\": [\n"
              "      {\n"
              "        \"command\": \"c\xc3\xa9\"\n"
              "      }\n"
              "    ],\n"
              "    \"x\": {},\n"
              "    \"y\": []\n"
              "  }\n"
              "}\n");
}

}  // namespace
