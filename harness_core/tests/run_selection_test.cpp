// Which harnesses a run selects, the option checks against what they can do,
// and where each candidate's executable comes from.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config_env_support.hpp"
#include "domain/config/file_config.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/binary_overrides.hpp"
#include "io/run/harness_selection.hpp"
#include "run_test_support.hpp"

namespace {

using namespace tavrin_core::io::run;
using tavrin_core::domain::config::FileConfig;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::harness::find_descriptor;
using tavrin_core::domain::harness::HarnessDescriptor;

using Names = std::vector<std::string>;

// Parses inline TOML for a test. A parse error is recorded as a failure and an empty configuration
// is returned, because a fatal gtest assertion cannot be used in a function that returns a value.
FileConfig config_from(std::string_view toml)
{
    auto config = FileConfig::from_toml_str(toml);
    EXPECT_TRUE(config.has_value());
    return config.value_or(FileConfig{});
}

// Gives the descriptor ids in selection order, repeats included. A variant has the descriptor of
// its base harness, so `codex:fast` shows up here as `codex`.
std::vector<std::string> ids_of(const Selection& selection)
{
    std::vector<std::string> ids;
    for (const auto* descriptor : selection.descriptors) {
        ids.emplace_back(descriptor->id);
    }
    return ids;
}

// Builds a selection by hand, so the check functions can be tested without going through
// `select_harnesses`.
std::vector<const HarnessDescriptor*> harnesses(std::initializer_list<std::string_view> ids)
{
    std::vector<const HarnessDescriptor*> out;
    for (auto id : ids) {
        out.push_back(find_descriptor(id));
    }
    return out;
}

TEST(HarnessSelection, SelectsByAllExclusionOrExplicitList)
{
    struct Case {
        const char* name;
        bool all;
        Names harnesses;
        Names exclude;
        Names ids;
        Names requested;
    };
    // `ids` and `requested` differ only for variants: asking for `codex:fast` and `codex` gives
    // the ids codex, codex but keeps both requested names. Repeats are dropped by full name, so
    // that pair survives while `codex, codex, goose` shrinks to two. Excluding `codex:fast` leaves
    // plain codex in. The expected lists also fix the registry order.
    const std::vector<Case> cases = {
        {"all without codex", true, {}, {"codex"},
         {"claude-code", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
         {"claude-code", "opencode", "goose", "qwen", "crush", "copilot", "cursor"}},
        {"a variant exclusion excludes nothing", true, {}, {"codex:fast"},
         {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
         {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"}},
        {"repeats dropped, exclusion ignored", false, {"codex", "codex", "goose"}, {"goose"},
         {"codex", "goose"}, {"codex", "goose"}},
        {"variant names kept as requested", false, {"codex:fast", "codex"}, {}, {"codex", "codex"},
         {"codex:fast", "codex"}},
    };
    for (const auto& c : cases) {
        auto selection = select_harnesses(c.all, c.harnesses, c.exclude);
        ASSERT_TRUE(selection.has_value()) << c.name;
        EXPECT_EQ(ids_of(*selection), c.ids) << c.name;
        EXPECT_EQ(selection->requested, c.requested) << c.name;
    }
}

TEST(HarnessSelection, RefusesUnknownNamesAndEmptySelections)
{
    // One bad name refuses the whole list, even next to a valid one, and the message offers the
    // valid ids in registry order.
    auto unknown = select_harnesses(false, Names{"codex", "nosuch"}, Names{});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(),
              "unknown harness id `nosuch`. valid ids: claude-code, codex, opencode, goose, qwen, crush, copilot, "
              "cursor");
    // An unknown exclusion is refused even though an explicit list ignores it.
    EXPECT_FALSE(select_harnesses(false, Names{"codex"}, Names{"nosuch:x"}).has_value());

    // Excluding each known harness empties the selection, which gives the same error as asking for
    // nothing.
    const Names every = {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"};
    auto none = select_harnesses(true, Names{}, every);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), RunError{NoHarnessSelected{}});
    EXPECT_EQ(select_harnesses(false, Names{}, Names{}).error(), RunError{NoHarnessSelected{}});
}

TEST(HarnessSelection, VariantNamesMustBeDeclared)
{
    const FileConfig config = config_from("[harness.codex.variant.fast]\nmodel = \"m\"\n");
    EXPECT_TRUE(check_declared_variants(config, Names{"codex:fast", "goose"}, Names{}).has_value());
    // The excluded names are checked as well as the requested ones. The message splits `foo:bar`
    // at the colon to show the table that would declare it, even though `foo` is no known harness.
    auto undeclared = check_declared_variants(config, Names{"codex"}, Names{"foo:bar"});
    ASSERT_FALSE(undeclared.has_value());
    EXPECT_EQ(undeclared.error().message(), "unknown harness variant `foo:bar`; declare it under `[harness.foo.variant.bar]`");
}

// The three checks take an already resolved selection, and each error carries the count and the
// joined names, such as 2 and "codex, goose".
TEST(HarnessSelection, BatchResumeAndStreamChecks)
{
    const auto one = harnesses({"codex"});
    const auto two = harnesses({"codex", "goose"});
    EXPECT_TRUE(check_batch_selection(one, false).has_value());
    EXPECT_EQ(check_batch_selection(one, true).error(), RunError{BatchWithResume{}});
    EXPECT_EQ(check_batch_selection(two, false).error(), (RunError{BatchNeedsSingleHarness{2, "codex, goose"}}));

    // Two harnesses are fine as long as nothing is resumed; the limit comes with the flag.
    EXPECT_TRUE(check_resume_selection(false, two).has_value());
    EXPECT_EQ(check_resume_selection(true, two).error(), (RunError{ResumeNeedsSingleHarness{2, "codex, goose"}}));
    EXPECT_TRUE(check_resume_selection(true, one).has_value());
    // Taking the harnesses from the registry keeps the check valid when one gains or loses resume
    // support. The loop variable is a reference, so the pointer passed on leads to the registry's
    // own entry.
    for (const auto& descriptor : tavrin_core::domain::harness::registry()) {
        if (!descriptor.supports_resume) {
            auto refused = check_resume_selection(true, std::vector{&descriptor});
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), (RunError{ResumeUnsupported{std::string(descriptor.id), resume_capable_list()}}));
        }
    }

    struct Case {
        const char* name;
        std::size_t selected;
        bool batch, schema, chain;
        std::string reason_start;  // empty: passes
    };
    // Two harnesses may stream as a chain but not in parallel. The other refusals use a single
    // harness, so the count cannot be what triggers them.
    const std::vector<Case> cases = {
        {"one harness", 1, false, false, false, ""},
        {"a chain of two", 2, false, false, true, ""},
        {"two in parallel", 2, false, false, false, "--stream runs a single harness"},
        {"batch", 1, true, false, false, "--stream is incompatible with a batch"},
        {"schema", 1, false, true, false, "--stream is incompatible with --schema"},
    };
    for (const auto& c : cases) {
        auto checked = check_stream_conflicts(true, c.selected, c.batch, c.schema, c.chain);
        if (c.reason_start.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_TRUE(checked.error().message().starts_with("invalid --stream: " + c.reason_start))
            << c.name << ": " << checked.error().message();
    }
    // Without streaming, the same conflicts are no concern: two harnesses, a batch and a schema
    // pass together.
    EXPECT_TRUE(check_stream_conflicts(false, 2, true, true, false).has_value());
}

TEST(HarnessSelection, ModeSupportAndApprovalWaits)
{
    // Find a harness and a mode it lacks, and one whose mode may prompt.
    for (const auto& descriptor : tavrin_core::domain::harness::registry()) {
        // One harness at a time, so the number of waiting harnesses below can be just 0 or 1.
        const std::vector selected{&descriptor};
        for (auto mode : {PermissionMode::read_only, PermissionMode::plan, PermissionMode::default_,
                          PermissionMode::edit, PermissionMode::auto_, PermissionMode::bypass}) {
            // A null entry means the harness lacks the mode, and the check must refuse exactly
            // then.
            const auto* entry = descriptor.mode_support(mode);
            auto checked = check_mode_support(mode, selected);
            EXPECT_EQ(checked.has_value(), entry != nullptr) << descriptor.id;
            if (!checked) {
                EXPECT_TRUE(checked.error().message().starts_with(
                    fmt::format("harness `{}` does not support `--mode {}`. supported modes: ", descriptor.id,
                                permission_mode_name(mode))));
            }
            const auto waits = approval_prompt_harnesses(selected, mode);
            // The null test comes first, so `may_prompt` is not read for a mode the harness lacks.
            // An unsupported mode counts as no wait.
            EXPECT_EQ(waits.size(), entry != nullptr && entry->may_prompt ? 1U : 0U) << descriptor.id;
        }
    }
}

TEST(HarnessSelection, DeadlineSeconds)
{
    struct Case {
        std::optional<std::uint64_t> timeout;
        bool guard;
        std::uint64_t seconds;
    };
    // The guard matters only when no timeout is given: it then supplies 120 seconds, and without
    // it the result is 0. A given value wins either way, and an explicit 0 stays 0 instead of
    // being replaced by the default.
    const std::vector<Case> cases = {
        {std::nullopt, true, 120}, {0, true, 0}, {30, true, 30}, {std::nullopt, false, 0}, {0, false, 0},
        {45, false, 45},
    };
    for (const auto& c : cases) {
        auto seconds = deadline_seconds(c.timeout, c.guard);
        ASSERT_TRUE(seconds.has_value());
        // 999 only labels an absent timeout in the failure message, to tell it from a real 0.
        EXPECT_EQ(*seconds, c.seconds) << c.timeout.value_or(999) << " guard " << c.guard;
    }
    // The largest 64-bit value is refused with an error that repeats it, not clamped or wrapped.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(deadline_seconds(huge, false).error(), RunError{TimeoutTooLarge{huge}});
}

TEST(HarnessSelection, ReasoningAndMockHarnessChecks)
{
    const HarnessDescriptor* silent = nullptr;
    const HarnessDescriptor* takes = nullptr;
    for (const auto& d : tavrin_core::domain::harness::registry()) {
        using tavrin_core::domain::harness::ReasoningDelivery;
        // A reference to one of the two pointers, so the assignment below fills whichever kind
        // this harness belongs to. The null check keeps the first of each kind.
        const HarnessDescriptor*& slot =
            std::holds_alternative<ReasoningDelivery::NoReasoning>(d.reasoning.value) ? silent : takes;
        if (slot == nullptr) {
            slot = &d;
        }
    }
    // Both must be found before going on, because they are dereferenced below.
    ASSERT_NE(silent, nullptr);
    ASSERT_NE(takes, nullptr);
    // The harness that takes reasoning comes first, so the error naming the other one shows that
    // the check goes past the first entry.
    const std::vector both{takes, silent};
    EXPECT_TRUE(check_reasoning_support(std::nullopt, FileConfig{}, both).has_value());
    EXPECT_EQ(check_reasoning_support(std::string("high"), FileConfig{}, both).error(),
              (RunError{ReasoningUnsupported{std::string(silent->id), reasoning_capable_list()}}));
    // A value configured only for the harness that takes one is fine.
    const auto only_taker = config_from(fmt::format("[harness.{}]\nreasoning = \"high\"\n", takes->id));
    EXPECT_TRUE(check_reasoning_support(std::nullopt, only_taker, both).has_value());
    // A top-level value applies to each selected harness, so it reaches the one that cannot take
    // it.
    const auto top_level = config_from("reasoning = \"high\"\n");
    EXPECT_FALSE(check_reasoning_support(std::nullopt, top_level, both).has_value());

    const auto selected = harnesses({"codex"});
    EXPECT_TRUE(check_mock_harness(Names{"codex"}, selected).has_value());
    // codex is selected and passes; the error names goose, the entry that is not.
    EXPECT_EQ(check_mock_harness(Names{"codex", "goose"}, selected).error(), RunError{MockHarnessNotSelected{"goose"}});
}

TEST(BinaryOverrides, ParsesEntriesAndConfiguredBins)
{
    // An entry is split at its first equals sign, so `goose=/b=c` keeps `/b=c` as the path. For a
    // repeated name the later entry wins, and one without an equals sign is refused.
    auto parsed = parse_bin_overrides(Names{"codex=/a", "goose=/b=c", "codex=/later"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->at("codex"), "/later");
    EXPECT_EQ(parsed->at("goose"), "/b=c");
    EXPECT_EQ(parse_bin_overrides(Names{"codex"}).error(), RunError{BinOverrideInvalid{"codex"}});

    const auto config = config_from(
        "[harness.codex]\nbin = \"/opt/codex\"\n[harness.codex.variant.fast]\nmodel = \"m\"\n"
        "[harness.codex.variant.own]\nbin = \"/opt/own\"\n[harness.goose.variant.x]\nmodel = \"m\"\n");
    const auto bins = configured_bins(config);
    // `fast` sets no bin and inherits `/opt/codex`, while `own` replaces it. The goose variant has
    // no bin of its own or from its base, so it gets no entry rather than an empty path.
    const std::map<std::string, std::string> expected = {
        {"codex", "/opt/codex"}, {"codex:fast", "/opt/codex"}, {"codex:own", "/opt/own"}};
    EXPECT_EQ(bins, expected);

    // Letters become upper case, and both the hyphen and the colon turn into underscores.
    EXPECT_EQ(binary_env_var("claude-code:work"), "TAVRIN_BIN_CLAUDE_CODE_WORK");
}

// The sources are added from weakest to strongest, so each step shows the new one beating those
// already set.
TEST(BinaryOverrides, ResolvesOverrideThenEnvironmentThenConfigurationThenDefault)
{
    config_test::ScratchDir dir;
    const auto flag = run_test::script(dir, "from-flag", "exit 0").string();
    const auto env = run_test::script(dir, "from-env", "exit 0").string();
    const auto conf = run_test::script(dir, "from-config", "exit 0").string();
    config_test::ScopedEnv scoped;
    // Both variables are cleared and PATH is narrowed first, so the machine's own settings cannot
    // decide the outcome. The directory holds no file called `codex`, which leaves the default
    // name unresolvable.
    scoped.set("TAVRIN_BIN_CODEX", std::nullopt);
    scoped.set("TAVRIN_BIN_CODEX_FAST", std::nullopt);
    scoped.set("PATH", dir.path().string());
    const auto& codex = *find_descriptor("codex");

    BinaryOverrides bins;
    bins.configured = {{"codex:fast", conf}};
    EXPECT_EQ(resolve_binary(codex, "codex:fast", bins).program, conf);
    // A bin configured for the variant does not pass to the base harness, which falls back to its
    // default name. That name is still returned when nothing is found, with `found` false.
    EXPECT_EQ(resolve_binary(codex, "codex", bins).program, "codex");
    EXPECT_FALSE(resolve_binary(codex, "codex", bins).found);

    scoped.set("TAVRIN_BIN_CODEX", "");  // empty counts as unset
    EXPECT_EQ(resolve_binary(codex, "codex:fast", bins).program, conf);
    scoped.set("TAVRIN_BIN_CODEX", env);  // the id part's variable serves the variant
    EXPECT_EQ(resolve_binary(codex, "codex:fast", bins).program, env);

    // The override is given for `codex` alone and still serves `codex:fast`. It also beats the
    // environment variable, which is still set at this point.
    bins.explicit_bins = {{"codex", flag}};
    const auto chosen = resolve_binary(codex, "codex:fast", bins);
    EXPECT_EQ(chosen.program, flag);
    EXPECT_TRUE(chosen.found);
    EXPECT_EQ(chosen.resolved, std::filesystem::path(flag));
}

}  // namespace
