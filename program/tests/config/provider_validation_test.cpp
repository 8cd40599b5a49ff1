/*
 * Provider entries are parsed from YAML text, turned into typed specs by validate, and compared
 * with exact messages, built variants or judge labels. The fixture tests go one step further: they
 * hand the validated spec to check_writable_judges, with callbacks that answer from an in-memory
 * map and record lookups and warnings. Parsing has to succeed for each text used here, since the
 * refusals under test come from the later steps. Messages are compared in full, so rewording one
 * means changing its expected string too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/provider_spec.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvel::config;

// The top-level provider entry of a configuration text.
ProviderConfig entry_of(const std::string& yaml)
{
    // A text that does not parse is reported as a test failure and yields a default entry, so the
    // caller can go on without reading an empty result.
    auto config = Config::from_yaml_str(yaml);
    EXPECT_TRUE(config.has_value()) << yaml << ": " << config.error().message;
    return config ? std::move(config->provider) : ProviderConfig{};
}

// The `{}` stands for the position of the refused entry and is filled in by linter_as_worker.
const std::string LINTER_AS_WORKER =
    "provider kind `glisk` is a judge and cannot run the agent's turns: it is not valid as {}; put it under "
    "`provider.judges:` (or `provider.judge:`) of a `kind: split` provider";

std::string linter_as_worker(const std::string& where)
{
    // Works on a copy, so the shared template keeps its placeholder. The template must contain
    // `{}`: without it find returns npos and replace throws std::out_of_range.
    std::string text = LINTER_AS_WORKER;
    return text.replace(text.find("{}"), 2, where);
}

// Many rows break two rules at once, so they fix the order of the checks as well as the wording.
// Moving a check inside validate can fail a row even though both messages still exist.
TEST(ProviderValidation, RefusesWithExactMessages)
{
    const std::string label_message =
        "`label` is only valid on a judge entry (under `provider.judges:` or                  "
        "`provider.judge:`)";
    struct Case {
        std::string name;
        std::string yaml;
        std::string message;
    };
    // Keys are refused by presence, so `stream: false` fails like `stream: true`, and a refused
    // key is reported before a missing required one. A `judges:` key without a value counts as
    // absent, while `judges: []` is an empty panel with its own message. Default labels count
    // judges of the same kind: the second command judge becomes `command-2` even when the first
    // has an explicit label, which is why an explicit `command-2` on the first collides. The clash
    // is found in either order, as the later `label: tavrin` shows.
    const Case cases[] = {
        {"tavrin with config", "provider: {config: a.toml}", "`config` is not valid under provider kind `tavrin`"},
        {"tavrin refuses command before config", "provider: {command: [x], config: a}",
         "`command` is not valid under provider kind `tavrin`"},
        {"tavrin refuses allow_writable_judges last", "provider: {allow_writable_judges: false, judges: []}",
         "`judges` is not valid under provider kind `tavrin`"},
        {"presence counts, not value", "provider: {kind: command, command: [x], stream: false}",
         "`stream` is not valid under provider kind `command`"},
        {"command refuses bin first", "provider: {kind: command, judge_config: j, bin: b}",
         "`bin` is not valid under provider kind `command`"},
        {"command empty list", "provider: {kind: command, command: []}",
         "provider kind `command` needs a non-empty `command`"},
        {"command without command", "provider: {kind: command}",
         "provider kind `command` needs a non-empty `command`"},
        {"split refused key before requirements", "provider: {kind: split, bin: x}",
         "`bin` is not valid under provider kind `split`"},
        {"split without skill", "provider: {kind: split, judge: {}}", "provider kind `split` needs a `skill` provider"},
        {"split judge and judges", "provider: {kind: split, skill: {}, judge: {}, judges: [{}]}",
         "`judge` and `judges` are exclusive under provider kind `split`: `judge:` is the one-element "
         "shorthand for `judges: [..]`"},
        {"split empty judges", "provider: {kind: split, skill: {}, judges: []}",
         "`judges` must name at least one judge under provider kind `split`"},
        {"split judges key without value", "provider:\n  kind: split\n  skill: {}\n  judges:\n",
         "provider kind `split` needs a `judge` (or `judges`) provider"},
        {"linter as split skill", "provider: {kind: split, skill: {kind: glisk}, judge: {}}",
         linter_as_worker("`provider.skill`")},
        {"linter as nested split skill",
         "provider: {kind: split, skill: {kind: split, skill: {kind: glisk}, judge: {}}, judge: {}}",
         linter_as_worker("`provider.skill`")},
        {"linter at the top", "provider: {kind: glisk}",
         linter_as_worker("the top-level `provider` (or the `--provider` / `QUORVEL_PROVIDER` override)")},
        {"label at the top", "provider: {label: x, config: y}", label_message},
        {"label on top-level linter", "provider: {kind: glisk, label: x}", label_message},
        {"label on split skill", "provider: {kind: split, skill: {label: w}, judge: {}}", label_message},
        {"empty label", "provider: {kind: split, skill: {}, judge: {label: ''}}",
         "judge `label` `` is invalid: a label is `[A-Za-z0-9_-]+`"},
        {"label with a blank", "provider: {kind: split, skill: {}, judge: {label: 'a b'}}",
         "judge `label` `a b` is invalid: a label is `[A-Za-z0-9_-]+`"},
        {"label outside ASCII", "provider: {kind: split, skill: {}, judge: {label: \"\u00e9\"}}",
         "judge `label` `\u00e9` is invalid: a label is `[A-Za-z0-9_-]+`"},
        {"label with a full stop", "provider: {kind: split, skill: {}, judge: {label: a.b}}",
         "judge `label` `a.b` is invalid: a label is `[A-Za-z0-9_-]+`"},
        {"explicit label taken by a later default",
         "provider: {kind: split, skill: {}, judges: [{kind: command, command: [a], label: command-2}, "
         "{kind: command, command: [b]}]}",
         "judge `label` `command-2` is used by more than one judge; labels are unique within `judges`"},
        {"default label taken by a later explicit one",
         "provider: {kind: split, skill: {}, judges: [{}, {label: tavrin}]}",
         "judge `label` `tavrin` is used by more than one judge; labels are unique within `judges`"},
        {"judge validated after its label", "provider: {kind: split, skill: {}, judge: {kind: command}}",
         "provider kind `command` needs a non-empty `command`"},
        {"blank linter bin", "provider: {kind: split, skill: {}, judge: {kind: glisk, bin: '  '}}",
         "`bin` under provider kind `glisk` must name the glisk executable"},
        {"linter refuses skill", "provider: {kind: split, skill: {}, judge: {kind: glisk, skill: {}}}",
         "`skill` is not valid under provider kind `glisk`"},
    };
    for (const Case& c : cases) {
        const auto spec = validate(entry_of(c.yaml), EntryPosition::top_level);
        // The fatal form is needed here, because the next line reads error(), which is only valid
        // when the result holds no value. It also ends the whole test, so rows after a failing one
        // do not run.
        ASSERT_FALSE(spec.has_value()) << c.name;
        EXPECT_EQ(spec.error().message, c.message) << c.name;
    }
}

// Covers what validate fills in, drops or keeps once an entry is accepted.
TEST(ProviderValidation, BuildsSpecs)
{
    // An empty configuration still has a provider entry, and its kind defaults to tavrin with the
    // optional settings left unset.
    const auto plain = validate(entry_of(""), EntryPosition::top_level);
    ASSERT_TRUE(plain.has_value());
    const auto& tavrin = std::get<TavrinSpec>(plain->variant);
    EXPECT_TRUE(tavrin.mock_harness.empty());
    EXPECT_FALSE(tavrin.bin || tavrin.judge_config || tavrin.instructions || tavrin.events);
    EXPECT_FALSE(tavrin.stream || tavrin.control);

    // Blank instructions are dropped as if not given, but an explicit `events: false` must survive
    // as a set value, distinct from an unset one.
    const auto blank = validate(entry_of("provider: {instructions: '  ', events: false}"), EntryPosition::top_level);
    ASSERT_TRUE(blank.has_value());
    EXPECT_FALSE(std::get<TavrinSpec>(blank->variant).instructions.has_value());
    EXPECT_EQ(std::get<TavrinSpec>(blank->variant).events, false);

    // Only the list has to be non-empty; its single element may be an empty string.
    const auto command = validate(entry_of("provider: {kind: command, command: ['']}"), EntryPosition::top_level);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(std::get<CommandSpec>(command->variant).command, std::vector<std::string>{""});

    // One split that mixes defaults and explicit values: two bare judges, one command judge, one
    // glisk judge with a blank `diff_base`, and one judge with its own label.
    const auto split = validate(
        entry_of("provider:\n  kind: split\n  allow_writable_judges: true\n  skill: {kind: command, command: [w]}\n"
                 "  judges:\n    - {}\n    - {}\n    - {kind: command, command: [c]}\n"
                 "    - {kind: glisk, diff_base: ' ', config: ''}\n    - {label: Ab_9-x}\n"),
        EntryPosition::top_level);
    ASSERT_TRUE(split.has_value()) << split.error().message;
    const auto& panel = std::get<SplitSpec>(split->variant);
    EXPECT_TRUE(panel.allow_writable_judges);
    EXPECT_EQ(panel.skill->kind(), ProviderKind::command);
    std::vector<std::string> labels;
    for (const auto& judge : panel.judges) {
        labels.push_back(judge.label);
    }
    // Labels follow the order of the entries. A default label is the kind name, and the second
    // tavrin judge gets the suffix `-2`; the last tavrin judge has an explicit label, so no
    // `tavrin-3` appears.
    EXPECT_EQ(labels, (std::vector<std::string>{"tavrin", "tavrin-2", "command", "glisk", "Ab_9-x"}));
    // Index 3 is the glisk entry of the list above. It names no `bin`, so the default executable
    // name is filled in, and its blank `diff_base` becomes unset.
    const auto& glisk = std::get<GliskSpec>(panel.judges[3].spec.variant);
    EXPECT_EQ(glisk.bin, "glisk");
    EXPECT_FALSE(glisk.diff_base.has_value());
    EXPECT_EQ(glisk.config, "");

    // The `judge:` shorthand ends up as a one-element `judges` list, so later code has a single
    // form to handle. Leaving out `allow_writable_judges` means false.
    const auto single = validate(entry_of("provider: {kind: split, skill: {}, judge: {kind: command, command: [x]}}"),
                                 EntryPosition::top_level);
    ASSERT_TRUE(single.has_value());
    EXPECT_FALSE(std::get<SplitSpec>(single->variant).allow_writable_judges);
    EXPECT_EQ(std::get<SplitSpec>(single->variant).judges.at(0).label, "command");
}

// Postures by configuration file; a file not listed cannot be read.
class WritableJudges : public ::testing::Test {
protected:
    // Both callbacks capture this, so the returned object must not outlive the fixture. Every call
    // shares the same recorders, which therefore keep growing over several checks in one test.
    PostureAccess access()
    {
        return PostureAccess{
            [this](const std::optional<std::filesystem::path>& file,
                   std::string_view directory) -> std::expected<PostureMode, std::string> {
                asked.push_back(file ? file->string() : "<none>");
                directories.push_back(std::string(directory));
                const auto found = postures.find(file ? file->string() : "<none>");
                if (found == postures.end()) {
                    // This text is expected to reappear at the end of the warning for an
                    // unreadable posture.
                    return std::unexpected("no such file");
                }
                return found->second;
            },
            [this](const std::string& line) { warnings.push_back(line); }};
    }

    // Validates first, because the writable check works on a finished spec with its labels already
    // assigned. The skill directory is a fixed string that the callback should receive unchanged.
    std::expected<void, ConfigError> check(const std::string& yaml)
    {
        auto spec = validate(entry_of(yaml), EntryPosition::top_level);
        EXPECT_TRUE(spec.has_value()) << yaml;
        return check_writable_judges(*spec, "skills/w", access());
    }

    // Each value is a mode followed by the source that set it. The source may differ from the file
    // name, as with bypass.toml and `env`, which shows that the message quotes the source and not
    // the file. A test may change this map, since googletest builds a new fixture object for each
    // test.
    std::map<std::string, PostureMode> postures{
        {"<none>", {"read-only", "quorvel defaults"}},
        {"ro.toml", {"read-only", "ro.toml"}},
        {"plan.toml", {"plan", "plan.toml"}},
        {"edit.toml", {"edit", "edit.toml"}},
        {"default.toml", {"default", "default"}},
        {"auto.toml", {"auto", "auto.toml"}},
        {"bypass.toml", {"bypass", "env"}},
    };
    // One entry for each posture lookup, in call order.
    std::vector<std::string> asked;
    // Filled in step with `asked`, so equal indexes describe the same lookup.
    std::vector<std::string> directories;
    // Lines passed to the warning callback; stays empty as long as each posture asked for can be
    // found in the map.
    std::vector<std::string> warnings;
};

// The size is the number of judges in the panel that holds the offending judge, not a total over
// nested panels.
std::string writable_message(const std::string& label, const std::string& mode, const std::string& source, int size)
{
    return "judge `" + label + "` runs in the writable `" + mode + "` mode (set by `" + source + "`) in a panel of " +
           std::to_string(size) +
           " judges: panel judges run at the same time against one worktree, so a judge that can change it races "
           "the others and changes the tree the worker continues from. Give it a read-only mode, run it as the "
           "only judge, or set `allow_writable_judges: true` on the split to accept that";
}

// A refusal needs a panel of at least two judges, a writable mode, and no `allow_writable_judges`
// on the split. The modes edit, default, auto and bypass count as writable; plan and read-only
// pass.
TEST_F(WritableJudges, RefusesAWritableJudgeInAPanel)
{
    struct Case {
        std::string name;
        std::string yaml;
        std::optional<std::string> message;
    };
    // A command judge has no posture to ask for but still counts towards the size, giving 2 for
    // one tavrin and one command judge. In the nested row both panels hold a writable judge, and
    // the expected label `tavrin-2` with mode auto belongs to the inner one, so inner panels are
    // judged before the outer panel's own judges. The last row has one outer judge, so its refusal
    // can only come from the panel inside `skill`.
    const Case cases[] = {
        {"edit mode", "provider: {kind: split, skill: {}, judges: [{}, {judge_config: edit.toml}]}",
         writable_message("tavrin-2", "edit", "edit.toml", 2)},
        {"default mode", "provider: {kind: split, skill: {}, judges: [{judge_config: default.toml}, {}]}",
         writable_message("tavrin", "default", "default", 2)},
        {"auto mode", "provider: {kind: split, skill: {}, judges: [{judge_config: auto.toml, label: a}, {}]}",
         writable_message("a", "auto", "auto.toml", 2)},
        {"bypass mode", "provider: {kind: split, skill: {}, judges: [{judge_config: bypass.toml}, {}]}",
         writable_message("tavrin", "bypass", "env", 2)},
        {"size counts every judge",
         "provider: {kind: split, skill: {}, judges: [{judge_config: edit.toml}, {kind: command, command: [c]}]}",
         writable_message("tavrin", "edit", "edit.toml", 2)},
        {"plan and read-only pass",
         "provider: {kind: split, skill: {}, judges: [{judge_config: plan.toml}, {judge_config: ro.toml}, {}]}",
         std::nullopt},
        {"allowed", "provider: {kind: split, allow_writable_judges: true, skill: {}, judges: [{}, {judge_config: edit.toml}]}",
         std::nullopt},
        {"alone", "provider: {kind: split, skill: {}, judge: {judge_config: edit.toml}}", std::nullopt},
        {"nested panel first",
         "provider: {kind: split, skill: {}, judges: [{judge_config: edit.toml}, {kind: split, skill: {}, "
         "judges: [{}, {judge_config: auto.toml}]}]}",
         writable_message("tavrin-2", "auto", "auto.toml", 2)},
        {"split skill examined",
         "provider: {kind: split, judge: {}, skill: {kind: split, skill: {}, judges: [{judge_config: edit.toml}, {}]}}",
         writable_message("tavrin", "edit", "edit.toml", 2)},
    };
    for (const Case& c : cases) {
        const auto result = check(c.yaml);
        if (c.message) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, *c.message) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        }
        // The recorder is not cleared between rows, so once a row warns, this fails for the later
        // rows as well.
        EXPECT_TRUE(warnings.empty()) << c.name;
    }
}

// gone.toml is not in the map, so its lookup fails. That must not block the run: the judge passes,
// with a single warning that gives its label and the reason. The second judge is read-only and
// adds nothing.
TEST_F(WritableJudges, UnreadablePosturePassesWithOneWarning)
{
    const auto result = check("provider: {kind: split, skill: {}, judges: [{label: lost, judge_config: gone.toml}, {}]}");
    EXPECT_TRUE(result.has_value());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "quorvel: warning \u2014 judge `lost`: its permission posture could not be read, so the writable-judge "
              "check let it pass: no such file");
    EXPECT_EQ(directories.at(0), "skills/w");
}

// A panel of three judges without a tavrin judge must pass without a single posture lookup.
TEST_F(WritableJudges, OnlyTavrinJudgesAreAsked)
{
    EXPECT_TRUE(check("provider: {kind: split, skill: {}, judges: [{kind: command, command: [a]}, "
                      "{kind: glisk}, {kind: command, command: [b]}]}")
                    .has_value());
    EXPECT_TRUE(asked.empty());
}

// When a judge names no `judge_config`, a tavrin.judge.toml in the current directory is used for
// its posture, and without one the lookup is made with no file. The same panel is checked before
// and after that file is created.
TEST_F(WritableJudges, FindsTheJudgeFileInTheWorkingDirectory)
{
    // The current directory belongs to the whole process, so it has to be put back for the tests
    // that follow.
    const auto previous = std::filesystem::current_path();
    const test_support::ScratchDir dir;
    std::filesystem::current_path(dir.path());
    const std::string panel = "provider: {kind: split, skill: {}, judges: [{}, {}]}";

    EXPECT_TRUE(check(panel).has_value());
    // The temporary stream creates the file and closes it at the end of this statement, so it
    // exists before the next check. An empty file is enough, because the mode comes from the map.
    std::ofstream("tavrin.judge.toml") << "";
    postures["tavrin.judge.toml"] = {"edit", "tavrin.judge.toml"};
    const auto refused = check(panel);

    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // process in the scratch directory.
    std::filesystem::current_path(previous);
    // The first check asks once for each of its two judges, at indexes 0 and 1, so index 2 is the
    // first lookup of the second check.
    EXPECT_EQ(asked.at(0), "<none>");
    EXPECT_EQ(asked.at(2), "tavrin.judge.toml");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, writable_message("tavrin", "edit", "tavrin.judge.toml", 2));
}

}  // namespace
