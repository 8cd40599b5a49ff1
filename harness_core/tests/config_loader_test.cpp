// Finding the configuration files, following their `extends` chains and
// adding the environment layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "config_env_support.hpp"
#include "io/config/config_loader.hpp"

namespace {

namespace fs = std::filesystem;
using config_test::ScopedEnv;
using config_test::ScratchDir;
using tavrin_core::io::config::load_layers;
using tavrin_core::io::config::load_merged_config;
using tavrin_core::io::config::NoConfig;
using List = std::vector<std::string>;

// Gives each test a scratch directory, a cleared environment and a working folder three levels
// down, so that project files can be placed in its ancestors. Loading results are reduced to
// strings, which lets a test compare a whole list of layers or an exact message at once. The
// project search climbs beyond the scratch directory, so the tests count on no project file lying
// above it.
class ConfigLoader : public ::testing::Test {
protected:
    // The sources of the layers found from `cwd`, or the error's message.
    List sources(const std::vector<fs::path>& paths = {}, NoConfig no_config = NoConfig::no)
    {
        auto layers = load_layers(paths, no_config, cwd_);
        if (!layers) {
            // A failure becomes a single list entry, so a comparison with the expected sources
            // prints the message.
            return {"error: " + layers.error().message()};
        }
        List found;
        for (const auto& layer : *layers) {
            found.push_back(layer.source);
        }
        return found;
    }

    // Gives a marker when loading succeeds, so a missing error shows up as a text mismatch.
    std::string error(const std::vector<fs::path>& paths = {})
    {
        auto layers = load_layers(paths, NoConfig::no, cwd_);
        return layers ? std::string("<loaded>") : layers.error().message();
    }

    // Only forms the path, without touching the disk or resolving `..`, so it can also name files
    // that do not exist.
    std::string at(const fs::path& relative) const { return (dir_.path() / relative).string(); }

    // A folder for the user file; the default user file lives below it.
    void use_user_folder() { env_.set("APPDATA", at("appdata")); }

    // The order of these members matters: they are initialised as declared, and `cwd_` calls
    // `dir_` to make its folder.
    ScopedEnv env_;
    ScratchDir dir_;
    fs::path cwd_ = dir_.folder("work/project/sub");
};

}  // namespace

TEST_F(ConfigLoader, SwitchedOffByTheEnvironment)
{
    dir_.write("work/project/tavrin.toml", "model = \"m\"\n");
    // Provides an environment layer beside the project layer, so the switch can be seen to remove
    // both.
    env_.set("TAVRIN_MODEL", "x");
    const std::string project = at("work/project/tavrin.toml");
    // Unset, empty, `0` and `false` leave configuration on; the other texts here turn it off. The
    // comparison is exact, so `FALSE` and ` 0` also turn it off, unlike `TAVRIN_STREAM`, where
    // `TRUE` is read as true.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"false", false},
        {"1", true},           {"FALSE", true}, {"no", true}, {" 0", true},
    };
    for (const auto& [value, off] : cases) {
        env_.set("TAVRIN_NO_CONFIG", value);
        EXPECT_EQ(sources(), off ? List{} : List({project, "environment"})) << value.value_or("<unset>");
    }
    // Off means nothing is read: a bad override or a named file is no error.
    env_.set("TAVRIN_NO_CONFIG", "1");
    env_.set("TAVRIN_TIMEOUT", "soon");
    EXPECT_EQ(sources({at("missing.toml")}), List{});
    env_.set("TAVRIN_NO_CONFIG", std::nullopt);
    // The argument alone is enough: the variable is unset again, while the bad timeout and the
    // missing file are still in place.
    EXPECT_EQ(sources({at("missing.toml")}, NoConfig::yes), List{});
}

TEST_F(ConfigLoader, ExplicitPathsReplaceDiscovery)
{
    use_user_folder();
    dir_.write("appdata/tavrin/config.toml", "");
    dir_.write("work/project/tavrin.toml", "");
    // Points at nothing on purpose: if explicit paths did not replace discovery, this would be an
    // error.
    env_.set("TAVRIN_CONFIG", at("nowhere.toml"));
    env_.set("TAVRIN_MODEL", "x");
    const auto first = dir_.write("explicit/b.toml", "");
    const auto second = dir_.write("explicit/a.toml", "extends = \"base.toml\"\n");
    dir_.write("explicit/base.toml", "");
    // Files keep the order given, `b.toml` before `a.toml`, and a base comes just before the file
    // that names it. The user and project files are absent, but the environment layer is still
    // added last.
    EXPECT_EQ(sources({first, second}),
              List({first.string(), at("explicit/base.toml"), second.string(), "environment"}));
    EXPECT_EQ(error({at("missing.toml")}),
              "could not read config file `" + at("missing.toml") + "`: No such file or directory (os error 2)");
}

TEST_F(ConfigLoader, UserFile)
{
    // No user folder at all: no user layer and no error.
    EXPECT_EQ(sources(), List{});
    // An empty `APPDATA` counts as no user folder, the same as an unset one.
    env_.set("APPDATA", "");
    EXPECT_EQ(sources(), List{});

    use_user_folder();
    EXPECT_EQ(sources(), List{}) << "a missing default user file is skipped";
    const auto user = dir_.write("appdata/tavrin/config.toml", "");
    EXPECT_EQ(sources(), List{user.string()});

    const auto named = dir_.write("elsewhere/mine.toml", "");
    // The default user file still exists at this point, so its absence from the list shows it was
    // replaced and not merely missing.
    env_.set("TAVRIN_CONFIG", named.string());
    EXPECT_EQ(sources(), List{named.string()}) << "TAVRIN_CONFIG replaces the default user file";
    // The second path exists but is a folder, and it gets the same message as the missing file.
    // Either way a named user file is an error, where a missing default one is skipped.
    for (const std::string& missing : {at("nowhere.toml"), at("elsewhere")}) {
        env_.set("TAVRIN_CONFIG", missing);
        EXPECT_EQ(error(), "invalid config file `" + missing + "`: TAVRIN_CONFIG points at a file that does not exist");
    }
}

TEST_F(ConfigLoader, FilesThatCannotBeRead)
{
    use_user_folder();
    // A folder standing at the default user path is an error, unlike a missing file there and
    // unlike a folder met in the project search, which is passed over.
    dir_.folder("appdata/tavrin/config.toml");
    EXPECT_EQ(error(), "could not read config file `" + at("appdata/tavrin/config.toml") +
                           "`: Is a directory (os error 21)");
    // Has to go before the next case, which would otherwise meet this error too.
    fs::remove(at("appdata/tavrin/config.toml"));

    const std::string not_utf8 = "model = \"\xff\"\n";
    dir_.write("work/project/tavrin.toml", not_utf8);
    EXPECT_EQ(error(), "could not read config file `" + at("work/project/tavrin.toml") +
                           "`: stream did not contain valid UTF-8");
    const auto named = dir_.write("named.toml", not_utf8);
    EXPECT_EQ(error({named}),
              "could not read config file `" + named.string() + "`: stream did not contain valid UTF-8");
    // Frees the name, since `mkfifo` fails on a path that already exists.
    fs::remove(at("work/project/tavrin.toml"));

    // A FIFO with no writer and an endless device are refused unread.
    ASSERT_EQ(::mkfifo(at("work/project/tavrin.toml").c_str(), 0600), 0);
    // Opening a FIFO to read normally blocks until a writer appears, so a loader that opened it
    // before checking its type would hang the test.
    EXPECT_EQ(error(), "could not read config file `" + at("work/project/tavrin.toml") +
                           "`: not a regular file (a FIFO)");
    // The refusal is about the link's target: the message names a character device, not a symbolic
    // link.
    fs::create_symlink("/dev/zero", at("zero.toml"));
    EXPECT_EQ(error({at("zero.toml")}),
              "could not read config file `" + at("zero.toml") + "`: not a regular file (a character device)");
}

TEST_F(ConfigLoader, ProjectFileSearch)
{
    // Nothing up to the root: no project layer.
    EXPECT_EQ(sources(), List{});

    // The search climbs from `sub` through `project` to `work`, where this file lies.
    dir_.write("work/tavrin.toml", "");
    EXPECT_EQ(sources(), List{at("work/tavrin.toml")}) << "found in an ancestor";

    // The file in `work` is still there but gives no layer: the search ends at the first directory
    // with a match and does not combine files from several.
    dir_.write("work/project/sub/.tavrin.toml", "");
    EXPECT_EQ(sources(), List{at("work/project/sub/.tavrin.toml")}) << "the nearest directory wins";

    dir_.folder("work/project/sub/tavrin.toml");
    EXPECT_EQ(sources(), List{at("work/project/sub/.tavrin.toml")}) << "a folder by the first name is passed over";

    // The folder has to be removed before a file can be written under the same name.
    fs::remove(at("work/project/sub/tavrin.toml"));
    dir_.write("work/project/sub/tavrin.toml", "");
    EXPECT_EQ(sources(), List{at("work/project/sub/tavrin.toml")}) << "the first name wins in one directory";
}

TEST_F(ConfigLoader, LayersRunFromUserChainToEnvironment)
{
    use_user_folder();
    dir_.write("appdata/tavrin/base.toml", "model = \"b\"\n");
    dir_.write("appdata/tavrin/config.toml", "extends = \"base.toml\"\nmodel = \"u\"\n");
    // A base is found beside the file naming it, and its source is the path
    // as formed, not resolved.
    dir_.write("work/project/tavrin.toml", "extends = \"../shared.toml\"\n");
    dir_.write("work/shared.toml", "");
    env_.set("TAVRIN_STREAM", "1");
    // Layers run from weakest to strongest, each chain with its base first. The `..` in the shared
    // base's source shows that the path is the folder of the naming file joined with the `extends`
    // text.
    EXPECT_EQ(sources(), List({at("appdata/tavrin/base.toml"), at("appdata/tavrin/config.toml"),
                               at("work/project/../shared.toml"), at("work/project/tavrin.toml"), "environment"}));
}

TEST_F(ConfigLoader, OneBaseInTwoChainsGivesTwoLayers)
{
    // The `extends` value is an absolute path here, so it is used as it stands and not joined to
    // the folder of either file. The chains are followed separately, and a base met in the first
    // does not count as a repeat or a cycle in the second.
    use_user_folder();
    const auto base = dir_.write("base.toml", "");
    dir_.write("appdata/tavrin/config.toml", "extends = \"" + base.string() + "\"\n");
    dir_.write("work/project/tavrin.toml", "extends = \"" + base.string() + "\"\n");
    EXPECT_EQ(sources(), List({base.string(), at("appdata/tavrin/config.toml"), base.string(),
                               at("work/project/tavrin.toml")}));
}

TEST_F(ConfigLoader, ExtendsCycles)
{
    // The shortest cycle: the file is listed twice, once as the start of the chain and once as the
    // target that closes it.
    const auto self = dir_.write("self.toml", "extends = \"self.toml\"\n");
    EXPECT_EQ(error({self}), "invalid config file `" + self.string() + "`: `extends = \"self.toml\"` closes a cycle: " +
                                 self.string() + " -> " + self.string());

    const auto a = dir_.write("a.toml", "extends = \"b.toml\"\n");
    const auto b = dir_.write("b.toml", "extends = \"./a.toml\"\n");
    // `./a.toml` is recognised as the starting file despite its different spelling, yet the chain
    // shows it as formed. The error is laid on `b.toml`, whose `extends` closes the loop, not on
    // the file the load started from.
    EXPECT_EQ(error({a}), "invalid config file `" + b.string() + "`: `extends = \"./a.toml\"` closes a cycle: " +
                              a.string() + " -> " + b.string() + " -> " + at("./a.toml"));
}

TEST_F(ConfigLoader, ChainsOfThirtyTwoFiles)
{
    // f1 extends f2 … extends f32; f32 names a 33rd file that must not be
    // read, so it holds what would fail if it were.
    for (int i = 1; i <= 31; ++i) {
        dir_.write("f" + std::to_string(i) + ".toml", "extends = \"f" + std::to_string(i + 1) + ".toml\"\n");
    }
    const auto last = dir_.write("f32.toml", "");
    // Thirty-two files are exactly the limit, counting the one the chain starts from, and each
    // gives a layer.
    EXPECT_EQ(sources({at("f1.toml")}).size(), 32u);

    dir_.write("f32.toml", "extends = \"f33.toml\"\n");
    dir_.write("f33.toml", "not toml at all");
    std::string chain;
    // Builds the expected list of all 33 paths, including the last one, which is named but not
    // read.
    for (int i = 1; i <= 33; ++i) {
        chain += (i > 1 ? " -> " : "") + at("f" + std::to_string(i) + ".toml");
    }
    // A chain that is too long is laid on its first file, unlike a cycle, which is laid on the
    // file with the closing `extends`.
    EXPECT_EQ(error({at("f1.toml")}),
              "invalid config file `" + at("f1.toml") + "`: `extends` chain is longer than 32 files: " + chain);

    // A 33rd target already in the chain is a cycle first.
    dir_.write("f32.toml", "extends = \"f1.toml\"\n");
    // Cuts off the last arrow and `f33.toml`, leaving `f1` to `f32`, to which the cycle message
    // adds `f1` once more.
    const std::string first_32 = chain.substr(0, chain.rfind(" -> "));
    EXPECT_EQ(error({at("f1.toml")}), "invalid config file `" + last.string() +
                                          "`: `extends = \"f1.toml\"` closes a cycle: " + first_32 + " -> " +
                                          at("f1.toml"));
}

TEST_F(ConfigLoader, BaseFilesThatCannotBeRead)
{
    // `missing` is the file that exists and names the absent base. The error is laid on it and
    // gives both the `extends` text and the path formed from it, so the user can see where the
    // base was looked for.
    const auto missing = dir_.write("a.toml", "extends = \"gone.toml\"\n");
    EXPECT_EQ(error({missing}), "invalid config file `" + missing.string() +
                                    "`: `extends = \"gone.toml\"` names `" + at("gone.toml") +
                                    "`, which could not be read: No such file or directory (os error 2)");

    const auto including = dir_.write("c.toml", "extends = \"d.toml\"\n");
    dir_.write("d.toml", "model = \"\xff\"\n");
    EXPECT_EQ(error({including}), "invalid config file `" + including.string() +
                                      "`: `extends = \"d.toml\"` names `" + at("d.toml") +
                                      "`, which could not be read: stream did not contain valid UTF-8");

    // A base that reads but is refused names itself.
    const auto outer = dir_.write("e.toml", "extends = \"f.toml\"\n");
    // This is valid TOML with an unknown harness id, so the read succeeds and the refusal comes
    // later; the message then leaves out `e.toml`.
    dir_.write("f.toml", "harnesses = [\"nope\"]\n");
    EXPECT_EQ(error({outer}), "invalid config file `" + at("f.toml") +
                                  "`: unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, "
                                  "qwen, crush, copilot, cursor");
}

TEST_F(ConfigLoader, RefusedFilesAndOverrides)
{
    const auto broken = dir_.write("broken.toml", "model = 3\n");
    // The rendered TOML report is placed whole in the message, final newline included. The value
    // follows the eight characters of `model = `, hence column 9.
    EXPECT_EQ(error({broken}), "invalid config file `" + broken.string() +
                                   "`: TOML parse error at line 1, column 9\n  |\n1 | model = 3\n  |         ^\n"
                                   "invalid type: integer `3`, expected a string\n");

    // A file that loads cleanly leaves the override as the only fault, and that alone fails the
    // whole load.
    const auto good = dir_.write("good.toml", "");
    env_.set("TAVRIN_MODE", "Plan");
    EXPECT_EQ(error({good}), "invalid environment-variable config override: `TAVRIN_MODE` must be one of read-only, "
                             "plan, default, edit, auto, bypass, got `Plan`");
}

TEST_F(ConfigLoader, MergedConfiguration)
{
    // With no files and no variables the load succeeds and gives a default configuration without
    // sources.
    auto empty = load_merged_config({}, NoConfig::no, cwd_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, tavrin_core::domain::config::MergedConfig{});

    // The base, the project file and the environment overlap on purpose. `model` goes from `b` to
    // `p`, `timeout` from 5 to 9, and the `env` tables are joined key by key instead of the later
    // one replacing the earlier.
    dir_.write("work/project/base.toml", "model = \"b\"\ntimeout = 5\n[env]\nA = \"1\"\n");
    dir_.write("work/project/tavrin.toml", "extends = \"base.toml\"\nmodel = \"p\"\n[env]\nB = \"2\"\n");
    env_.set("TAVRIN_TIMEOUT", "9");
    auto merged = load_merged_config({}, NoConfig::no, cwd_);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->sources, List({at("work/project/base.toml"), at("work/project/tavrin.toml"), "environment"}));
    EXPECT_EQ(merged->config.model, "p");
    EXPECT_EQ(merged->config.timeout, 9u);
    EXPECT_EQ(merged->config.env, (tavrin_core::domain::config::StringMap{{"A", "1"}, {"B", "2"}}));
    // `extends` has done its work once the chain is followed, so it is not carried into the merged
    // result.
    EXPECT_FALSE(merged->config.extends);
}
