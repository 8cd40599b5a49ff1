// The one-shot mock hook a run wires into its harnesses, and putting every
// harness file back afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config_env_support.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/launch_plan.hpp"
#include "run_test_support.hpp"

namespace {

using namespace tavrin_core::io::run;
using tavrin_core::domain::harness::find_descriptor;
using tavrin_core::domain::harness::HarnessDescriptor;

// Every regular file below `root` with its bytes, and every folder.
std::map<std::string, std::string> tree(const std::filesystem::path& root)
{
    // Keyed by relative path in a sorted map, so two snapshots compare equal whatever order the
    // folder is listed in.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = std::filesystem::relative(entry.path(), root).string();
        // Folders get an entry too, so an empty folder left behind counts as a difference.
        files[relative] = entry.is_regular_file() ? run_test::read(entry.path()) : std::string("<dir>");
    }
    return files;
}

// The order of the members matters: `env` reads `temp.path()` while it is built, so `temp` has to
// be declared before it. Members are destroyed in reverse, so the variable goes back before the
// folder it names does.
struct Fixture {
    config_test::ScratchDir project;
    config_test::ScratchDir bin;
    // The settings files a plan stages go to a temporary folder of the
    // test's own, not to the user's.
    config_test::ScratchDir temp;
    test_support::ScopedEnv env{"TMPDIR", temp.path().c_str()};
    BinaryOverrides bins;

    // Makes harness `id` installed, as a script of this fixture.
    void install(std::string_view id)
    {
        // The script does nothing but exit with 0: planning needs a program to find, not a working
        // harness.
        bins.explicit_bins[std::string(id)] = run_test::script(bin, std::string(id), "exit 0").string();
    }
};

std::vector<const HarnessDescriptor*> harnesses(std::initializer_list<std::string_view> ids)
{
    std::vector<const HarnessDescriptor*> out;
    for (auto id : ids) {
        out.push_back(find_descriptor(id));
    }
    return out;
}

// `plan_launch` answers in two layers: the outer one holds an error or a result, and the inner one
// is empty when there is nothing to wire. A request with neither rules nor a spy file must give a
// result without a plan.
TEST(LaunchPlan, NoMockAndNoSpyMakesNoPlan)
{
    Fixture f;
    f.install("codex");
    const auto before = tree(f.project.path());
    auto plan = plan_launch(RunRequest{}, harnesses({"codex"}), f.project.path(), f.bins, "tag");
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->has_value());
    EXPECT_EQ(tree(f.project.path()), before);
}

// Covers the ways a harness gets its hook. claude-code gets a settings file in the temporary
// folder, named on its command line; codex gets a merged project file plus extra arguments; cursor
// gets a project file alone. The restore has to undo all of them.
TEST(LaunchPlan, SpyFileWiresSettingsFileAndProjectHooksAndRestoresThem)
{
    Fixture f;
    f.install("claude-code");
    f.install("codex");
    f.install("cursor");  // its hooks file and folder do not exist yet
    // goose stays uninstalled: it gets nothing.
    // A hooks file the codex install merges into must come back byte for byte,
    // its layout included.
    f.project.write(".codex/hooks.json", "{ \"hooks\" : {\"Stop\": [ ]},\n  \"mine\": 1 }\n");
    // Taken after the codex file is written and before planning, so it is the exact state the
    // restore must bring back.
    const auto before = tree(f.project.path());

    RunRequest request;
    request.spy_file = f.project.path() / "spy.jsonl";
    auto made = plan_launch(request, harnesses({"claude-code", "codex", "cursor", "goose"}), f.project.path(), f.bins, "t1");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(made->has_value());
    // Refers into `made`, and the restore later moves from it. Whatever the test needs from the
    // plan is read before that point.
    LaunchPlan& plan = **made;

    EXPECT_EQ(plan.spy_file, request.spy_file->string());
    EXPECT_FALSE(plan.mock_rules.has_value());
    EXPECT_EQ(plan.args_for("codex"),
              (std::vector<std::string>{"-c", "features.hooks=true", "--dangerously-bypass-hook-trust"}));
    EXPECT_TRUE(plan.args_for("goose").empty());
    EXPECT_TRUE(plan.args_for("cursor").empty());
    // This folder did not exist before, so the restore has to remove it again and not merely empty
    // it.
    EXPECT_TRUE(std::filesystem::exists(f.project.path() / ".cursor"));

    const auto claude = plan.args_for("claude-code");
    ASSERT_EQ(claude.size(), 2U);
    EXPECT_EQ(claude[0], "--settings");
    const std::filesystem::path settings = claude[1];
    // The name combines the harness, this process's id and the tag given to `plan_launch`, so runs
    // that differ in pid or tag do not share a file.
    EXPECT_EQ(settings.filename().string(), fmt::format("tavrin-mock-claude-code-{}-t1.json", ::getpid()));
    // Read now, because the restore deletes the file.
    const std::string settings_text = run_test::read(settings);
    EXPECT_NE(settings_text.find(fmt::format(" mock claude-code --spy-file {}", request.spy_file->string())),
              std::string::npos)
        << settings_text;
    // Only a spy file was asked for, so the hook command must not name any rules.
    EXPECT_EQ(settings_text.find(" --rules "), std::string::npos);
    EXPECT_NE(tree(f.project.path()), before) << "codex's project hooks were installed";

    const MockSettings summary = restore_harness_settings(std::move(plan));
    EXPECT_EQ(summary.spy_file, request.spy_file->string());
    EXPECT_FALSE(std::filesystem::exists(settings));
    // Compares contents as well as names: the codex file must come back with its odd spacing and
    // its `mine` key, not as newly formatted JSON.
    EXPECT_EQ(tree(f.project.path()), before);
}

TEST(LaunchPlan, WhatCannotBePutBackIsOneWarningAndTheRestoreGoesOn)
{
    Fixture f;
    f.install("claude-code");
    f.install("codex");
    f.project.write(".codex/hooks.json", "{\"hooks\": {}}\n");
    RunRequest request;
    request.spy_file = f.project.path() / "spy.jsonl";
    auto made = plan_launch(request, harnesses({"claude-code", "codex"}), f.project.path(), f.bins, "t2");
    // `error()` may be called only on a failed result, so the message is chosen by `made`. A
    // result without a plan prints an empty text.
    ASSERT_TRUE(made.has_value() && made->has_value()) << (made ? "" : made.error().message());
    LaunchPlan& plan = **made;

    // The folder of codex's hooks file turned into a file, so the file
    // cannot be written back; claude-code's settings file is already gone,
    // which is no reason to warn.
    std::filesystem::remove_all(f.project.path() / ".codex");
    f.project.write(".codex", "not a folder\n");
    const std::filesystem::path settings = plan.args_for("claude-code").at(1);
    std::filesystem::remove(settings);

    // Capture begins after the sabotage and ends right after the restore, so the text holds what
    // the restore printed and nothing else.
    testing::internal::CaptureStderr();
    // The failed write must not stop the restore: it still returns the summary with the spy file.
    const MockSettings summary = restore_harness_settings(std::move(plan));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(summary.spy_file, request.spy_file->string());
    const std::string start = fmt::format("tavrin: warning: could not restore `{}` after the mocked run: ",
                                          (f.project.path() / ".codex/hooks.json").string());
    EXPECT_TRUE(warnings.starts_with(start)) << warnings;
    // One newline means one warning. A second line would show that the missing settings file was
    // reported too.
    EXPECT_EQ(std::ranges::count(warnings, '\n'), 1) << warnings;
}

// A refusal has to come before the first write. In two of the cases codex, which could be wired,
// stands ahead of the harness that is refused, so wiring them one by one would leave changed codex
// files behind.
TEST(LaunchPlan, RefusalsChangeNoFile)
{
    Fixture f;
    for (auto id : {"qwen", "copilot", "goose", "codex"}) {
        f.install(id);
    }
    const auto rules = f.project.write(
        "rules.json", R"({"rules":[{"match":{"tool":"Bash"},"action":{"rewrite":{"input":{}}}}]})");
    f.project.write(".codex/config.toml", "x = 1\n");
    const auto before = tree(f.project.path());

    struct Case {
        const char* name;
        std::vector<const HarnessDescriptor*> selected;
        bool with_rules;
        RunError error;
    };
    // The first two cases fail on the harness itself, whatever is asked of it. The goose case
    // depends on the rules: its error names `rewrite`, the one action in `rules.json`, so it is
    // the case that passes the rules file.
    const std::vector<Case> cases = {
        {"qwen's hooks need user scope", harnesses({"codex", "qwen"}), false,
         RunError{MockHookUnsupported{
             "qwen", "its hooks fire only at user scope headlessly (project hooks sit behind folder trust) — sync a "
                     "[[hooks]] mock with --global into a redirected HOME instead (see the README)"}}},
        {"copilot's hooks never fire", harnesses({"copilot"}), false,
         RunError{MockHookUnsupported{"copilot", std::string(tavrin_core::domain::harness::hooks_never_fire_reason)}}},
        {"goose cannot rewrite", harnesses({"codex", "goose"}), true, RunError{MockActionUnsupported{"goose", "rewrite"}}},
    };
    for (const auto& c : cases) {
        RunRequest request;
        // Set in every case, since a request with neither a spy file nor rules would make no plan
        // and nothing would be refused.
        request.spy_file = f.project.path() / "spy";
        if (c.with_rules) {
            request.mock_rules = rules;
        }
        auto plan = plan_launch(request, c.selected, f.project.path(), f.bins, "t");
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.error) << c.name << ": " << plan.error().message();
        EXPECT_EQ(tree(f.project.path()), before) << c.name;
    }

    RunRequest unreadable;
    unreadable.mock_rules = f.project.path() / "missing.json";
    auto missing = plan_launch(unreadable, harnesses({"codex"}), f.project.path(), f.bins, "t");
    ASSERT_FALSE(missing.has_value());
    // Just the kind is compared, not the message of the failed read.
    EXPECT_TRUE(std::holds_alternative<MockRulesRead>(missing.error().kind));
}

// Checks the conversion of a path for use in a hook command: backslashes become slashes first,
// then whitespace and shell syntax are refused.
TEST(LaunchPlan, HookPathText)
{
    auto plain = hook_path_text("C:\\Users\\me/rules.json");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "C:/Users/me/rules.json");

    auto spaced = hook_path_text("/tmp/my dir\\rules.json");
    ASSERT_FALSE(spaced.has_value());
    // The error carries the converted path: the backslash before `rules.json` is already a slash
    // in it.
    EXPECT_EQ(spaced.error(), RunError{HookPathWhitespace{"/tmp/my dir/rules.json"}});
    // A no-break space counts as whitespace too, although it is not ASCII.
    EXPECT_FALSE(hook_path_text("/tmp/a\u00a0b").has_value());
    // Harnesses run the hook command through a shell: nothing it would read
    // as syntax may come in with a path.
    for (const char* path : {"/tmp/a$b", "/tmp/a;b", "/tmp/a'b", "/tmp/a`b"}) {
        auto unsafe = hook_path_text(path);
        ASSERT_FALSE(unsafe.has_value()) << path;
        EXPECT_TRUE(std::holds_alternative<HookPathUnsafe>(unsafe.error().kind)) << path;
    }

    Fixture f;
    f.install("codex");
    RunRequest request;
    // The same rule seen through `plan_launch`: the space is in a parent folder that does not
    // exist, and the refusal must neither create it nor touch a codex file.
    request.spy_file = f.project.path() / "with space" / "spy";
    const auto before = tree(f.project.path());
    auto plan = plan_launch(request, harnesses({"codex"}), f.project.path(), f.bins, "t");
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(std::holds_alternative<HookPathWhitespace>(plan.error().kind));
    EXPECT_EQ(tree(f.project.path()), before);
}

TEST(LaunchPlan, HookPathRefusalsSayWhy)
{
    // What must stay allowed: the listed punctuation, a drive letter with its colon, and letters
    // outside ASCII such as the two-byte one in the last path.
    for (const char* fine : {"/opt/tavrin", "C:/Users/a.b/rules+1,2=x@y:z.json", "/home/j\xc3\xb3zef/spy.jsonl"}) {
        EXPECT_TRUE(hook_path_text(fine)) << fine;
    }
    // A null `message` means that just the refusal is checked, not its wording.
    struct Case {
        const char* path;
        const char* message;
    };
    // The no-break space literal is split before `b`, which would otherwise be read as part of the
    // hex escape. Where several characters are forbidden, as in `$(reboot)`, the message names the
    // first one.
    const Case cases[] = {
        {"/my rules.json",
         "cannot embed `/my rules.json` into a hook command: it contains whitespace (hook commands are tokenized on "
         "spaces by some harnesses; use space-free paths)"},
        {"/a\xc2\xa0" "b",
         "cannot embed `/a\xc2\xa0" "b` into a hook command: it contains whitespace (hook commands are tokenized on "
         "spaces by some harnesses; use space-free paths)"},
        {"/tmp/$(reboot)",
         "cannot embed `/tmp/$(reboot)` into a hook command: it contains `$`, which a shell would interpret (hook "
         "commands are run by a shell; use paths of letters, digits and `/._+,:@=-`)"},
        {"/tmp/a;b", nullptr},
        {"/tmp/a'b", nullptr},
        {"/tmp/a\x01", nullptr},
    };
    for (const Case& c : cases) {
        const auto checked = hook_path_text(c.path);
        ASSERT_FALSE(checked) << c.path;
        if (c.message) {
            EXPECT_EQ(checked.error().message(), c.message);
        }
    }
    // A control character is shown by its code point, since printing it raw would leave the
    // message unreadable.
    EXPECT_NE(hook_path_text("/tmp/a\x01").error().message().find("`U+0001`"), std::string::npos);
}

}  // namespace
