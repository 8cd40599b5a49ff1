// The registry of the eight harnesses: lookups, identities, the facts the
// rest of the core reads from each row, and the permission-rules queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/harness_identity.hpp"
#include "domain/history/session_record.hpp"

namespace {

using namespace tavrin_core::domain::harness;
using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::config::permission_mode_name;

// Ids must match byte for byte, and the address check on each row shows that a lookup hands out
// the registry's own row, not a copy.
TEST(HarnessRegistry, LookupIsExactAndInRegistryOrder)
{
    std::vector<std::string_view> ids;
    for (const HarnessDescriptor& d : registry()) {
        ids.push_back(d.id);
        EXPECT_EQ(find_descriptor(d.id), &d);
    }
    // The order of the rows is part of the contract: the joined list of ids and the bad-harness
    // message tested further down both spell the ids in this sequence, so moving a row changes
    // visible text.
    EXPECT_EQ(ids, (std::vector<std::string_view>{"claude-code", "codex", "opencode", "goose", "qwen", "crush",
                                                   "copilot", "cursor"}));
    EXPECT_EQ(known_ids(), "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor");

    // Each miss rules out one kind of leniency: folding case, trimming a space, dropping an empty
    // variant, accepting a program name in place of an id, taking the empty string, and matching
    // by prefix.
    for (const char* miss : {"Codex", " codex", "codex:", "cursor-agent", "", "claude"}) {
        EXPECT_EQ(find_descriptor(miss), nullptr) << miss;
    }
    EXPECT_EQ(find_descriptor("cursor")->executable, "cursor-agent");
}

// The names a user sees: in the run's messages and in the hint shown when a
// harness's program cannot be found.
TEST(HarnessRegistry, NamesProgramsAndInstallHints)
{
    struct Row {
        const char* id;
        const char* display_name;
        const char* executable;
        const char* install_hint;  // nullptr: a pointer to the tool's own page
    };
    const Row rows[] = {
        {"claude-code", "Claude Code", "claude", "npm install -g @anthropic-ai/claude-code"},
        {"codex", "OpenAI Codex CLI", "codex", "npm install -g @openai/codex"},
        {"opencode", "OpenCode", "opencode", "npm install -g opencode-ai"},
        {"goose", "Goose", "goose", nullptr},
        {"qwen", "Qwen Code", "qwen", "npm install -g @qwen-code/qwen-code"},
        {"crush", "Crush", "crush", "npm install -g @charmland/crush"},
        {"copilot", "GitHub Copilot CLI", "copilot", "npm install -g @github/copilot"},
        {"cursor", "Cursor CLI", "cursor-agent", nullptr},
    };
    for (const Row& row : rows) {
        // The result is dereferenced unchecked, so every id in the table has to be a registry id;
        // a misspelt one is a null dereference and not a failed expectation.
        const HarnessDescriptor& d = *find_descriptor(row.id);
        EXPECT_EQ(d.display_name, row.display_name) << row.id;
        EXPECT_EQ(d.executable, row.executable) << row.id;
        // Rows with a null hint have no fixed text to compare. Their hint only has to contain an
        // https link and stay on one line.
        if (row.install_hint) {
            EXPECT_EQ(d.install_hint, row.install_hint) << row.id;
        } else {
            EXPECT_NE(d.install_hint.find("https://"), std::string_view::npos) << row.id;
            EXPECT_EQ(d.install_hint.find('\n'), std::string_view::npos) << row.id;
        }
    }
}

TEST(HarnessIdentity, ParseKeepsTheTextAndChecksTheVariantPattern)
{
    // The longest variant allowed is 64 characters: one leading letter or digit plus up to 63
    // more. The list of bad texts below tries 65.
    const std::string longest = "codex:" + std::string(64, 'v');
    for (const std::string& good : {std::string("codex"), std::string("codex:a"), std::string("codex:A1_b-2"),
                                    longest, std::string("qwen:fast")}) {
        const auto identity = HarnessIdentity::parse(good);
        ASSERT_TRUE(identity) << good;
        EXPECT_EQ(identity->text(), good);
    }
    // Besides the length, these cover an empty variant, a variant starting with `_` or `-`, a
    // second colon, a non-ASCII letter given as its two UTF-8 bytes, and a harness outside the
    // registry, which fails even when its variant is well formed.
    for (const std::string& bad :
         {std::string("codex:"), "codex:" + std::string(65, 'v'), std::string("codex:_x"), std::string("codex:-x"),
          std::string("codex:a:b"), std::string("codex:caf\xc3\xa9"), std::string("nope:x"), std::string(""),
          std::string("nope")}) {
        EXPECT_FALSE(HarnessIdentity::parse(bad)) << bad;
    }

    EXPECT_EQ(HarnessIdentity::parse("qwen:fast")->descriptor().id, "qwen");
    // Unlike parse, variant only splits at the first colon and does not check the pattern:
    // "qwen:a:b" gives "a:b", although parse refuses "codex:a:b" for its second colon. No colon
    // gives nullopt.
    EXPECT_EQ(HarnessIdentity::variant("qwen"), std::nullopt);
    EXPECT_EQ(HarnessIdentity::variant("qwen:fast"), "fast");
    EXPECT_EQ(HarnessIdentity::variant("qwen:a:b"), "a:b");
}

TEST(HarnessIdentity, DescriptorOfAnUnparsedTextIsABrokenInvariant)
{
    // The macro runs the call in a child process and matches the message against what that child
    // writes to stderr, so the abort does not end the test run.
    EXPECT_DEATH((void)HarnessIdentity::descriptor("nope:x"),
                 "internal error: a parsed identity names a registry harness");
}

TEST(HarnessIdentity, StoredRecordWithABadHarnessNamesEveryIdAndThePattern)
{
    // The other fields are filled in so that the harness is what gets reported. Its value names a
    // known id but ends in a colon, which leaves the variant empty.
    const auto record = tavrin_core::domain::history::SessionRecord::from_str(
        R"({"schema_version":"0.2","name":"n","project":"/p","harness":"claude-code:","token":"t",)"
        R"("created":"c","updated":"u"})");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(),
              "expected a harness id, optionally qualified by `:<variant>` (`claude-code, codex, opencode, goose, "
              "qwen, crush, copilot, cursor`; variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})");
    // A stored record passes on the identity error's text unchanged, with no prefix of its own, so
    // rewording that error also changes what loading a record reports.
    EXPECT_EQ(record.error().message(), HarnessIdentityError{}.message());
}

// The modes each harness supports and how each answers approval requests
// ("d" denied, "a" approved), in permission-mode order.
TEST(HarnessRegistry, SupportedModesAndApprovalAnswers)
{
    struct Row {
        const char* id;
        const char* modes;
    };
    const Row rows[] = {
        {"claude-code", "read-only:d plan:d default:d edit:d auto:a bypass:a"},
        {"codex", "read-only:d plan:d default:d auto:a bypass:a"},
        {"opencode", "read-only:d plan:d default:d edit:d bypass:a"},
        {"goose", "default:d auto:a bypass:a"},
        {"qwen", "read-only:d plan:d default:d edit:d auto:a bypass:a"},
        {"crush", "default:a bypass:a"},
        {"copilot", "read-only:d plan:d default:d edit:d bypass:a"},
        {"cursor", "read-only:d plan:d default:d bypass:a"},
    };
    for (const Row& row : rows) {
        // Rebuilds the row's modes as one string, so a missing mode, an extra one, a different
        // order or a flipped answer all fail the same comparison. For goose it grows from
        // "default:d" to "default:d auto:a" to "default:d auto:a bypass:a".
        std::string seen;
        for (const ModeSupport& m : find_descriptor(row.id)->modes) {
            seen += (seen.empty() ? "" : " ") + std::string(permission_mode_name(m.mode)) +
                    (m.denies_approvals ? ":d" : ":a");
        }
        EXPECT_EQ(seen, row.modes) << row.id;
    }

    // Only cursor's default mode may stop on an approval prompt.
    for (const HarnessDescriptor& d : registry()) {
        for (const ModeSupport& m : d.modes) {
            // Comparing two booleans checks both directions: the flag must be set on cursor's
            // default mode and clear on every other mode of every harness.
            EXPECT_EQ(m.may_prompt, d.id == "cursor" && m.mode == PermissionMode::default_) << d.id;
        }
    }
}

TEST(HarnessRegistry, ModeEnvironmentAndPrefixes)
{
    // Joins a mode's variables as name=value, each closed by a semicolon, so a mode without
    // variables gives an empty string. The mode must be one the harness supports, because the
    // pointer from mode_support is followed unchecked.
    const auto env_of = [](const char* id, PermissionMode mode) {
        std::string text;
        for (const auto& [name, value] : find_descriptor(id)->mode_support(mode)->env) {
            text += std::string(name) + "=" + std::string(value) + ";";
        }
        return text;
    };
    EXPECT_EQ(env_of("goose", PermissionMode::default_), "GOOSE_MODE=approve;");
    EXPECT_EQ(env_of("goose", PermissionMode::auto_), "GOOSE_MODE=smart_approve;");
    EXPECT_EQ(env_of("goose", PermissionMode::bypass), "GOOSE_MODE=auto;");
    EXPECT_EQ(env_of("opencode", PermissionMode::edit),
              R"(OPENCODE_CONFIG_CONTENT={"permission":{"edit":"allow","bash":"deny"}};)");
    // A supported mode that sets no variables is different from an unsupported one: here the mode
    // exists with an empty list, while codex's edit mode below is a null pointer.
    EXPECT_EQ(env_of("opencode", PermissionMode::plan), "");
    EXPECT_EQ(find_descriptor("codex")->mode_support(PermissionMode::edit), nullptr);

    const auto& qwen_env = find_descriptor("qwen")->fixed_env;
    // An assertion that stops the test, because the next lines index the first element.
    ASSERT_EQ(qwen_env.size(), 1u);
    EXPECT_EQ(qwen_env[0].first, "QWEN_CODE_SUPPRESS_YOLO_WARNING");
    EXPECT_EQ(qwen_env[0].second, "1");

    const auto prefix = find_descriptor("codex")->mode_support(PermissionMode::plan)->prompt_prefix;
    ASSERT_TRUE(prefix);
    // The size counts bytes of the whole prefix, so an edit that makes the text longer or shorter
    // has to update this number too.
    EXPECT_EQ(prefix->size(), 428u);
    EXPECT_TRUE(prefix->starts_with("PLAN MODE: research the task"));
    EXPECT_TRUE(prefix->ends_with("The task to plan:"));
    for (const HarnessDescriptor& d : registry()) {
        for (const ModeSupport& m : d.modes) {
            // has_value is compared for every mode, so a prefix added to any mode other than
            // codex's plan fails here.
            EXPECT_EQ(m.prompt_prefix.has_value(), d.id == "codex" && m.mode == PermissionMode::plan) << d.id;
        }
        EXPECT_EQ(d.fixed_env.empty(), d.id != "qwen") << d.id;
    }
}

TEST(HarnessRegistry, OutputFormatsAndCapabilities)
{
    // Keeps the stored order, which the table relies on: qwen lists stream-json before json, the
    // reverse of claude-code and codex. An empty list gives an empty string.
    const auto names = [](std::span<const OutputFormat> formats) {
        std::string text;
        for (OutputFormat f : formats) {
            text += (text.empty() ? "" : ",") + std::string(tavrin_core::domain::config::output_format_name(f));
        }
        return text;
    };
    struct Row {
        const char* id;
        const char* session_formats;
        // The default need not be among the session formats: qwen lists two and still defaults to
        // text, and goose, crush and copilot list none.
        OutputFormat default_format;
        bool fork;
        bool system_in_prompt;
        bool control;
    };
    const Row rows[] = {
        {"claude-code", "json,stream-json", OutputFormat::json, true, false, true},
        {"codex", "json,stream-json", OutputFormat::json, false, true, true},
        {"opencode", "json", OutputFormat::json, true, true, true},
        {"goose", "", OutputFormat::text, false, false, true},
        {"qwen", "stream-json,json", OutputFormat::text, false, true, false},
        {"crush", "", OutputFormat::text, false, true, true},
        {"copilot", "", OutputFormat::text, false, true, true},
        {"cursor", "stream-json", OutputFormat::stream_json, false, true, false},
    };
    for (const Row& row : rows) {
        const HarnessDescriptor& d = *find_descriptor(row.id);
        EXPECT_EQ(names(d.session_formats), row.session_formats) << row.id;
        EXPECT_EQ(d.default_format, row.default_format) << row.id;
        EXPECT_EQ(d.supports_fork, row.fork) << row.id;
        EXPECT_EQ(d.system_in_prompt, row.system_in_prompt) << row.id;
        EXPECT_EQ(d.control.has_value(), row.control) << row.id;
        EXPECT_TRUE(d.supports_resume && d.stdin_prompt) << row.id;
        EXPECT_EQ(d.native_structured_output, d.id == "claude-code") << row.id;
        EXPECT_EQ(d.fork_reuses_cache, d.id == "claude-code") << row.id;
    }
    EXPECT_EQ(find_descriptor("claude-code")->history_format, OutputFormat::stream_json);
    EXPECT_EQ(find_descriptor("qwen")->history_format, OutputFormat::stream_json);
    EXPECT_EQ(find_descriptor("codex")->batch_events->dialect, BatchEventDialect::codex_items);
    EXPECT_EQ(find_descriptor("opencode")->batch_events->dialect, BatchEventDialect::opencode_parts);
    // Dereferencing control needs it to be present, which the table above has checked for copilot.
    EXPECT_EQ(control_shape_name(*find_descriptor("copilot")->control), "acp-cancel");

    const auto& crush_server = *find_descriptor("crush")->control_server;
    EXPECT_EQ(crush_server.transport, ServerTransport::unix_socket);
    // The row holds a template: the `{address}` placeholder is still literal text in the second
    // argument.
    EXPECT_EQ(crush_server.address_args[1], "unix://{address}");
    EXPECT_EQ(find_descriptor("opencode")->control_server->transport, ServerTransport::tcp);
}

TEST(HarnessRegistry, MockActionsEachHarnessCanExpress)
{
    // Collects the ids in registry order. Every harness can express a deny, but goose, qwen and
    // copilot must stay out of the rewrite list.
    std::string rewrite;
    for (const HarnessDescriptor& d : registry()) {
        if (d.expresses_mock_rewrite()) {
            rewrite += std::string(rewrite.empty() ? "" : ",") + std::string(d.id);
        }
        EXPECT_TRUE(d.expresses_mock_deny()) << d.id;
    }
    EXPECT_EQ(rewrite, "claude-code,codex,opencode,crush,cursor");
    EXPECT_TRUE(std::holds_alternative<HookEnableArgs::Never>(find_descriptor("qwen")->hook_enable.value));
    EXPECT_TRUE(std::holds_alternative<HookEnableArgs::Never>(find_descriptor("copilot")->hook_enable.value));
}

TEST(PermissionRulesFile, WhichFilesTakeToolLists)
{
    // Builds a rules file with nothing set but the path and, on request, a deny key. The key array
    // is static so that a list which merely views it stays valid after the lambda returns.
    const auto file = [](std::string_view path, bool deny_key) {
        static constexpr std::array<std::string_view, 1> key{"deny"};
        return PermissionRulesFile{path, {}, std::nullopt,
                                   deny_key ? std::optional<TextList>(key) : std::nullopt, std::nullopt,
                                   std::nullopt};
    };
    // Two things let a file take denied tools: a path ending in `.rules`, dot included, or a deny
    // key whatever the path. So ".rules" alone passes, while "rules" and "x.rule" do not.
    EXPECT_TRUE(file("x/tavrin.rules", false).takes_denied_tools());
    EXPECT_TRUE(file(".rules", false).takes_denied_tools());
    EXPECT_FALSE(file("rules", false).takes_denied_tools());
    EXPECT_FALSE(file("x.rule", false).takes_denied_tools());
    EXPECT_TRUE(file("x.json", true).takes_denied_tools());
    // A deny key says nothing about allowed tools; the two queries are answered separately.
    EXPECT_FALSE(file("x.json", true).takes_allowed_tools());

    std::string both;
    for (const HarnessDescriptor& d : registry()) {
        // The presence test comes first because goose and copilot have no rules file to ask.
        if (d.permission_rules && d.permission_rules->takes_allowed_tools() &&
            d.permission_rules->takes_denied_tools()) {
            both += std::string(both.empty() ? "" : ",") + std::string(d.id);
        }
    }
    // opencode is absent as well, which means only that it does not take both lists; the checks
    // below require a missing rules file for goose and copilot alone.
    EXPECT_EQ(both, "claude-code,codex,qwen,crush,cursor");
    EXPECT_FALSE(find_descriptor("goose")->permission_rules);
    EXPECT_FALSE(find_descriptor("copilot")->permission_rules);
}

}  // namespace
