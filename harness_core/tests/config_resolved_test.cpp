// The settings in force, each with the layer (or the default) that set it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "domain/config/resolved_config.hpp"

using config_test::read_ok;
using namespace tavrin_core::domain::config;

namespace {

// The paths serve as labels here. The layer contents come from strings in each test, and these
// labels are what `sources` and the single values are expected to carry.
const std::string user = "/home/u/.config/tavrin/config.toml";
const std::string project = "/work/p/tavrin.toml";

// Layers go from weakest to strongest, so the project text overrides the user text. Swapping them
// would reverse nearly every expectation below.
ResolvedConfig resolve(const std::string& user_toml, const std::string& project_toml)
{
    const std::vector<ConfigLayer> layers = {{user, read_ok(user_toml)}, {project, read_ok(project_toml)}};
    return ResolvedConfig::from_layers(layers);
}

// Takes the label first, while `SourcedValue` holds the value first. `T` is deduced from the
// value, so a plain `2` would give a `SourcedValue<int>`; callers that need another type, such as
// `std::uint32_t`, name it explicitly.
template <typename T>
SourcedValue<T> from(std::string source, T value)
{
    return SourcedValue<T>{std::move(value), std::move(source)};
}

using List = std::vector<std::string>;

// The settings that have a value even when no layer speaks, labelled "default" in place of a path.
// Anything not assigned here is expected to stay as a fresh `ResolvedConfig` has it. Tests start
// from this record and change only what their layers set.
ResolvedConfig defaults()
{
    ResolvedConfig expected;
    expected.version = "0.11";
    expected.bypass = from<bool>("default", false);
    expected.stream = from<bool>("default", false);
    expected.server_overloaded_max_retries = from<std::uint32_t>("default", 2);
    expected.run_mode = from("default", RunMode::fallback);
    expected.require_available = from<bool>("default", false);
    expected.history = from<bool>("default", false);
    return expected;
}

}  // namespace

TEST(ResolvedConfig, NoLayersGiveTheDefaults)
{
    EXPECT_EQ(ResolvedConfig::from_layers({}), defaults());
    // Empty layers set nothing: only their sources show.
    auto expected = defaults();
    expected.sources = {user, project};
    EXPECT_EQ(resolve("", ""), expected);
}

TEST(ResolvedConfig, StrongestSetterWinsWithItsLabel)
{
    // Values that look empty still count as set. The project's `exclude = []`, `bypass = false`
    // and retry count 0 win over the user's list, over `true` and over the default 2, and each
    // takes the project label.
    const auto resolved = resolve(
        "model = \"m\"\nexclude = [\"codex\"]\nbypass = true\n[env]\nA = \"1\"\nB = \"2\"\n"
        "[history_labels]\nteam = \"red\"\n",
        "exclude = []\nbypass = false\nserver_overloaded_max_retries = 0\nmode = \"plan\"\n[env]\nB = \"3\"\n");
    auto expected = defaults();
    expected.sources = {user, project};
    expected.model = from(user, std::string("m"));
    expected.exclude = from(project, List{});
    expected.bypass = from(project, false);
    expected.server_overloaded_max_retries = from<std::uint32_t>(project, 0);
    expected.mode = from(project, PermissionMode::plan);
    // Maps resolve by key, so one map can mix labels: `A` remains the user's while `B` is the
    // project's "3".
    expected.env = {{"A", from(user, std::string("1"))}, {"B", from(project, std::string("3"))}};
    expected.history_labels = {{"team", from(user, std::string("red"))}};
    EXPECT_EQ(resolved, expected);
}

// The pair rule of `FileConfig::merge` holds here as well. When a stronger layer sets one of the
// two, the other returns to `nullopt`, with neither the weaker value nor its label left. A layer
// that sets neither leaves both alone, so `all = true` keeps the user label under a project that
// only sets `exclude`.
TEST(ResolvedConfig, AllAndHarnessesComeFromOneLayer)
{
    struct Case {
        const char* name;
        const char* user_toml;
        const char* project_toml;
        MaybeSourced<bool> all;
        MaybeSourced<List> harnesses;
    };
    const std::vector<Case> cases = {
        {"a later list drops an earlier all", "all = true\n", "harnesses = [\"codex\"]\n", std::nullopt,
         from(project, List{"codex"})},
        {"a later all drops an earlier list", "harnesses = [\"codex\", \"qwen\"]\n", "all = false\n",
         from(project, false), std::nullopt},
        {"a layer without either keeps them", "all = true\n", "exclude = [\"goose\"]\n", from(user, true),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto resolved = resolve(c.user_toml, c.project_toml);
        EXPECT_EQ(resolved.all, c.all) << c.name;
        EXPECT_EQ(resolved.harnesses, c.harnesses) << c.name;
    }
}

TEST(ResolvedConfig, HarnessTablesResolvePerHarnessAndVariant)
{
    // The two layers overlap only in part: `codex` is in both, `qwen` only in the user's and
    // `goose` only in the project's. The bare `[harness.goose]` header sets no field but still
    // makes an entry, which brings the size to 3.
    const auto resolved = resolve(
        "[harness.codex]\nmodel = \"u\"\nenv = { K = \"1\" }\n"
        "[harness.codex.variant.fast]\nunset_env = [\"X\"]\nbin = \"b\"\n"
        "[harness.qwen]\nbin = \"q\"\n",
        "[harness.codex]\nsettings = { a = 1 }\n[harness.codex.variant.fast]\nmodel = \"p\"\n"
        "[harness.goose]\n");

    ResolvedHarness codex;
    codex.model = from(user, std::string("u"));
    codex.settings = from(project, TomlValue{TomlValue::Table{{"a", TomlValue{std::int64_t{1}}}}});
    codex.env = {{"K", from(user, std::string("1"))}};
    ResolvedVariant fast;
    // The strongest layer defining the variant gives `unset_env`, even
    // without the key; the harness's `model` never leaks into the variant.
    fast.unset_env = from(project, List{});
    fast.model = from(project, std::string("p"));
    // Other variant fields resolve one by one, so `bin` is still the user's beside a `model` from
    // the project.
    fast.bin = from(user, std::string("b"));
    codex.variant.emplace(VariantName::parse("fast").value(), fast);
    ResolvedHarness qwen;
    qwen.bin = from(user, std::string("q"));

    EXPECT_EQ(resolved.harness.size(), 3u);
    EXPECT_EQ(resolved.harness.at("codex"), codex);
    EXPECT_EQ(resolved.harness.at("qwen"), qwen);
    EXPECT_EQ(resolved.harness.at("goose"), ResolvedHarness{});
}

TEST(ResolvedConfig, VariantWithoutModelStaysWithoutOne)
{
    const auto resolved = resolve("[harness.codex]\nmodel = \"m\"\n[harness.codex.variant.fast]\n", "");
    // The text defines a single variant, so the first map entry has to be `fast`.
    const auto& variant = resolved.harness.at("codex").variant.begin()->second;
    EXPECT_FALSE(variant.model);
    // Merely defining the variant gives `unset_env` a value and a label, so it shows an empty list
    // from the user layer, whereas `model` stays unset.
    EXPECT_EQ(variant.unset_env, from(user, List{}));
}

TEST(ResolvedConfig, SourcesListEveryLayer)
{
    // Labels are kept in layer order without removing repeats, and a layer with an empty config is
    // still listed.
    const std::vector<ConfigLayer> layers = {{"same", {}}, {"same", {}}, {"environment", {}}};
    EXPECT_EQ(ResolvedConfig::from_layers(layers).sources, (List{"same", "same", "environment"}));
    EXPECT_EQ(ResolvedConfig::collect_sources(layers), (List{"same", "same", "environment"}));
}

TEST(ResolvedConfig, LayerVariant)
{
    const auto config = read_ok("[harness.codex.variant.fast]\nmodel = \"m\"\n[harness.qwen]\n");
    const auto fast = VariantName::parse("fast").value();
    // The next line dereferences the result, so the test must stop here if the lookup finds
    // nothing.
    ASSERT_TRUE(ResolvedConfig::layer_variant(config.harness, "codex", fast));
    EXPECT_EQ(ResolvedConfig::layer_variant(config.harness, "codex", fast)->model, "m");
    // The three misses differ: `qwen` exists but has no variants, `goose` is not in the map at
    // all, and `Fast` is a valid name that differs from `fast` by case. Each gives an empty result
    // and not an error.
    EXPECT_FALSE(ResolvedConfig::layer_variant(config.harness, "qwen", fast));
    EXPECT_FALSE(ResolvedConfig::layer_variant(config.harness, "goose", fast));
    EXPECT_FALSE(ResolvedConfig::layer_variant(config.harness, "codex", VariantName::parse("Fast").value()));
}
