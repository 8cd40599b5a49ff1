/*
 * Checks how a selection such as "codex:fast" becomes an ordered list of environment pairs, and
 * which problems stop that. The text of an environment file is tested first on its own, then as
 * one level among those merged from a TOML configuration. The later tests set parent variables and
 * write scratch files before the call, since the result depends on both. The last one looks for a
 * credentials path that does not exist.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_env_support.hpp"
#include "domain/config/file_config.hpp"
#include "io/run/variant_env.hpp"

namespace {

using tavrin_core::domain::config::FileConfig;
using tavrin_core::io::run::EnvPairs;
using tavrin_core::io::run::MissingCredentials;
using tavrin_core::io::run::RunError;
namespace run = tavrin_core::io::run;

// Returns a value, so it cannot use the `ASSERT_` macros, which need a void function. A parse
// failure is recorded as a test failure and a default configuration returned, which keeps the
// caller from reading an absent result.
FileConfig config_of(std::string_view toml)
{
    auto read = FileConfig::from_toml_str(toml);
    EXPECT_TRUE(read) << toml;
    return read ? *read : FileConfig{};
}

TEST(VariantEnv, EnvironmentFileLinesAreReadLiterally)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<EnvPairs> pairs;
        // Counts from 1 and includes blank and comment lines: in "\n# c\n1A=x\n" the bad line is
        // 3. It is compared only when `pairs` is empty.
        std::uint64_t bad_line = 0;
    };
    // A line is trimmed as a whole and split at its first equals sign, and the value is then left
    // alone. "  A= 'x y' " therefore keeps the blank after the sign and both quotes, and
    // "FOO=bar=baz" gives "bar=baz".
    const Case cases[] = {
        {"comments, blanks, = in value, empty value", "# note\n\nFOO=bar=baz\nEMPTY=\n",
         EnvPairs{{"FOO", "bar=baz"}, {"EMPTY", ""}}},
        {"windows line ends", "# note\r\n\r\nFOO=bar=baz\r\nEMPTY=\r\n", EnvPairs{{"FOO", "bar=baz"}, {"EMPTY", ""}}},
        {"value kept as written inside the trimmed line", "  A= 'x y' \n", EnvPairs{{"A", " 'x y'"}}},
        {"last line without line end", "A=1\nB=2", EnvPairs{{"A", "1"}, {"B", "2"}}},
        {"space before equals", "A=1\nNAME =x\n", std::nullopt, 2},
        {"digit first, after blanks", "\n# c\n1A=x\n", std::nullopt, 3},
        {"no equals", "JUSTNAME\n", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const auto read = run::parse_env_file(c.text);
        if (c.pairs) {
            // Must stop the test here, because the next line dereferences the result.
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(*read, *c.pairs) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), c.bad_line) << c.name;
        }
    }
    // The length 6 is given explicitly because a view made from the bare literal would end at the
    // zero byte and hold only "A=x", a valid line.
    const auto nul = run::parse_env_file(std::string_view("A=x\0y\n", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), 1U);
}

// The order is the top-level `env`, the harness `env`, then for the variant its file, its inline
// `env` and its `env_from`.
TEST(VariantEnv, LevelsComeInOrderAndTheFileBeforeInlineValues)
{
    config_test::ScopedEnv env;
    env.set("TAVRIN_TEST_TOKEN", "secret");
    config_test::ScratchDir dir;
    // Lies in "work", the directory handed to `variant_env`, which shows that a relative
    // `env_file` is resolved against that argument. The mode is set to 0600 afterwards because a
    // looser one would be refused.
    const auto file = dir.write("work/fast.env", "FROM_FILE=1\nA=file\n");
    ::chmod(file.c_str(), 0600);
    const FileConfig config = config_of(R"(
env = { A = "1" }
[harness.codex]
env = { B = "2", A = "harness" }
[harness.codex.variant.fast]
env_file = "fast.env"
env = { C = "3" }
env_from = { TOKEN = "TAVRIN_TEST_TOKEN" }
)");
    const auto pairs = run::variant_env(config, "codex:fast", dir.path() / "work");
    ASSERT_TRUE(pairs) << pairs.error().message();
    // Repeated names are kept, not merged: A appears three times, from the general level to the
    // more specific ones. The harness table is written B, A but comes out as A, B.
    EXPECT_EQ(*pairs, (EnvPairs{{"A", "1"}, {"A", "harness"}, {"B", "2"}, {"FROM_FILE", "1"}, {"A", "file"},
                                {"C", "3"}, {"TOKEN", "secret"}}));
    // Without a variant only the first two levels apply.
    const auto plain = run::variant_env(config, "codex", dir.path() / "work");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (EnvPairs{{"A", "1"}, {"A", "harness"}, {"B", "2"}}));
}

TEST(VariantEnv, FileAndIndirectionProblemsStopTheRun)
{
    config_test::ScopedEnv env;
    // Removed explicitly, so that a value inherited from the shell running the tests cannot make
    // the last row succeed.
    env.set("TAVRIN_TEST_UNSET", std::nullopt);
    config_test::ScratchDir dir;
    // The content is valid, so only the mode 0644 can cause the refusal.
    const auto loose = dir.write("loose.env", "A=1\n");
    ::chmod(loose.c_str(), 0644);
    const auto bad = dir.write("bad.env", "A=1\n\n2B=x\n");
    ::chmod(bad.c_str(), 0600);
    // A directory is refused with the same message as a file with too loose a mode.
    dir.folder("a-dir");
    const std::string root = dir.path().string();
    struct Case {
        std::string variant;
        std::string message;
    };
    const Case cases[] = {
        {"env_file = \"a-dir\"",
         "variant environment file `" + root + "/a-dir` must be a regular file readable only by its owner (mode 0600 or stricter)"},
        {"env_file = \"loose.env\"",
         "variant environment file `" + root + "/loose.env` must be a regular file readable only by its owner (mode 0600 or stricter)"},
        {"env_file = \"missing.env\"",
         "could not read variant environment file `" + root + "/missing.env`: No such file or directory (os error 2)"},
        {"env_file = \"bad.env\"", "invalid line 3 in variant environment file `" + root + "/bad.env`; expected KEY=VALUE"},
        {"env_from = { CHILD = \"TAVRIN_TEST_UNSET\" }",
         "variant environment indirection `TAVRIN_TEST_UNSET` is not set in the parent process"},
    };
    for (const auto& c : cases) {
        // Each row supplies one key of the variant table, so a failure has a single cause.
        const FileConfig config = config_of("[harness.codex.variant.v]\n" + c.variant + "\n");
        const auto pairs = run::variant_env(config, "codex:v", dir.path());
        ASSERT_FALSE(pairs) << c.variant;
        EXPECT_EQ(pairs.error().message(), c.message);
    }
}

TEST(VariantEnv, AMissingAbsoluteCredentialsPathIsReported)
{
    config_test::ScopedEnv env;
    config_test::ScratchDir dir;
    env.set("TAVRIN_TEST_EXISTS", dir.path().string());
    env.set("TAVRIN_TEST_GONE", (dir.path() / "nope").string());
    env.set("TAVRIN_TEST_RELATIVE", "nope/relative");
    env.set("TAVRIN_TEST_UNSET", std::nullopt);
    // A exists, B is relative and C is unset, and all three are passed over. Only D, an absolute
    // path with nothing there, is reported, with the child name, the parent name and the path.
    const FileConfig config = config_of(R"(
[harness.codex.variant.v]
env_from = { A = "TAVRIN_TEST_EXISTS", B = "TAVRIN_TEST_RELATIVE", C = "TAVRIN_TEST_UNSET", D = "TAVRIN_TEST_GONE" }
)");
    EXPECT_EQ(run::missing_credentials_dir(config, "codex:v"),
              (MissingCredentials{"D", "TAVRIN_TEST_GONE", (dir.path() / "nope").string()}));
    // Without a variant its `env_from` does not apply, so the missing path goes unreported.
    EXPECT_EQ(run::missing_credentials_dir(config, "codex"), std::nullopt);
}

}  // namespace
