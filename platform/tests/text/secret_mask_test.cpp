// Keys handed to a program, and bearer tokens, never come back in what is
// quoted of it, not even in halves; what only looks like a key by chance,
// paths and the working folder stay readable.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "text/secret_mask.hpp"

namespace {

using platform::text::mask_assigned_secret;
using platform::text::mask_secrets;
using platform::text::names_a_secret;

// The secrets remembered stay for the whole process: each test hands over
// values of its own.
void hand_over(std::vector<std::pair<std::string, std::string>> vars)
{
    platform::text::remember_secrets(vars);
}

struct MaskRow {
    const char* name;
    std::string text;
    std::string masked;
};

void expect_masked(std::span<const MaskRow> rows)
{
    for (const MaskRow& row : rows) {
        EXPECT_EQ(mask_secrets(row.text), row.masked) << row.name;
    }
}

TEST(SecretMask, NamesThatHoldASecret)
{
    struct Row {
        const char* name;
        bool secret;
    };
    const Row rows[] = {
        {"OPENAI_API_KEY", true},        {"anthropic_api_key", true}, {"DASHSCOPE_APIKEY", true},
        {"GITHUB_TOKEN", true},          {"ANTHROPIC_AUTH_TOKEN", true}, {"AWS_SECRET_ACCESS_KEY", true},
        {"DB_PASSWORD", true},           {"SMTP_PASSWD", true},       {"CLIENT_SECRET_FILE", true},
        {"KEY", true},                   {"TOKEN", true},
        // Names as users write them.
        {"GH_PAT", true},                {"GITHUB_PAT_RO", true},     {"DB_PASS", true},
        {"GPG_PASSPHRASE", true},        {"MYSQL_PWD", true},         {"OPENAI_API_KEY_2", true},
        {"AZURE_CREDENTIAL", true},      {"GOOGLE_APPLICATION_CREDENTIALS", true},
        {"OPENAI_MODEL", false},         {"ANTHROPIC_BASE_URL", false}, {"AWS_ACCESS_KEY_ID", false},
        {"MONKEY", false},               {"KEYBOARD_LAYOUT", false},  {"TOKENIZERS_PARALLELISM", false},
        {"PATH", false},                 {"PASSAGE_DIR", false},      {"COMPASS_HOME", false},
        {"PATTERN", false},
        // The shell's working folder, and a number that is no key's.
        {"PWD", false},                  {"OLDPWD", false},           {"_PWD", false},
        {"KEY_2", false},                {"OPENAI_API_KEY_V2", false}, {"OPENAI_API_KEY_", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(names_a_secret(row.name), row.secret) << row.name;
    }
}

TEST(SecretMask, KeysHandedOverAndInheritedAreMaskedWhereverTheyStand)
{
    hand_over({
        {"QUORVEL_TEST_HANDED_API_KEY", "sk-handed-0123456789"},
        {"QUORVEL_TEST_SHORT_TOKEN", "secret"},             // under 8 characters: a common word
        {"QUORVEL_TEST_MODEL", "gpt-5-codex-very-long"},    // no secret by its name
    });
    test_support::ScopedEnv env("QUORVEL_TEST_INHERITED_TOKEN", "ghp_inherited_abcdefgh");
    // One secret that holds another is hidden whole, not left half shown.
    env.set("QUORVEL_TEST_OUTER_KEY", "sk-handed-0123456789-and-more");
    // Long enough, so masked even though it is a word.
    env.set("QUORVEL_TEST_DB_PASS", "password");

    const MaskRow rows[] = {
        {"a key a table handed over", "401 Incorrect API key provided: sk-handed-0123456789.",
         "401 Incorrect API key provided: [masked]."},
        {"a key from the environment, twice", "token ghp_inherited_abcdefgh and ghp_inherited_abcdefgh",
         "token [masked] and [masked]"},
        {"glued to other text", "key=ghp_inherited_abcdefgh&x", "key=[masked]&x"},
        {"a longer key holding a shorter one", "bad key sk-handed-0123456789-and-more", "bad key [masked]"},
        {"a value that is a word", "wrong password for user", "wrong [masked] for user"},
        {"a short value and a model name stay", "secret model gpt-5-codex-very-long",
         "secret model gpt-5-codex-very-long"},
    };
    expect_masked(rows);
}

TEST(SecretMask, AVariableSetLaterIsMaskedAndOneUnsetNoLonger)
{
    test_support::ScopedEnv env("QUORVEL_TEST_LATER_TOKEN", "first-value-0123");
    EXPECT_EQ(mask_secrets("a first-value-0123"), "a [masked]");
    env.set("QUORVEL_TEST_LATER_TOKEN", "second-value-4567");
    EXPECT_EQ(mask_secrets("a first-value-0123 b second-value-4567"), "a first-value-0123 b [masked]");
    env.set("QUORVEL_TEST_LATER_TOKEN", std::nullopt);
    EXPECT_EQ(mask_secrets("b second-value-4567"), "b second-value-4567");
}

TEST(SecretMask, TheURLPasswordOfAnyVariable)
{
    hand_over({
        {"HTTPS_PROXY", "http://bob:pr0xyPa55@proxy:3128"},
        {"QUORVEL_TEST_INDEX", "https://x:tok3n-abcdef@pypi.example/simple https://y:r3gistryPw@b.example"},
        {"QUORVEL_TEST_PLAIN_PROXY", "http://proxy.example:3128"},
        {"QUORVEL_TEST_SHORT_LOGIN", "http://alice:hunter2@proxy.example"},
    });
    test_support::ScopedEnv env("QUORVEL_TEST_ENV_PROXY", "socks5://carol:env-Pa55word@10.0.0.1:1080");

    const MaskRow rows[] = {
        {"in the URL", "via http://bob:pr0xyPa55@proxy:3128 failed", "via http://bob:[masked]@proxy:3128 failed"},
        {"on its own", "407 for pr0xyPa55", "407 for [masked]"},
        {"each URL of a value", "tok3n-abcdef r3gistryPw", "[masked] [masked]"},
        {"from this process's environment", "carol:env-Pa55word", "carol:[masked]"},
        {"no login, and a password too short to be a key",
         "http://proxy.example:3128 alice:hunter2", "http://proxy.example:3128 alice:hunter2"},
    };
    expect_masked(rows);
}

TEST(SecretMask, APieceOfAKeyStandingAsAWord)
{
    hand_over({{"QUORVEL_TEST_WRAPPED_API_KEY", "sk-proj-Xq7Lw2Zt9Rm4Kp8Vn3Bd6Hs1Jf5Gc0Ay"}});
    // A secret that names a file lends no pieces: its folders are the ones
    // quorvel's messages show.
    const auto folder = std::filesystem::temp_directory_path() / "quorvel_secret_mask_folder";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "key.json") << "{}";
    test_support::ScopedEnv env("QUORVEL_TEST_CREDENTIALS", (folder / "key.json").c_str());
    const std::string shown = folder.string();

    const MaskRow rows[] = {
        {"wrapped over two lines", "Incorrect API key provided: sk-proj-Xq7Lw2Zt9Rm4\nKp8Vn3Bd6Hs1Jf5Gc0Ay.",
         "Incorrect API key provided: [masked]\n[masked]."},
        {"after a name, in quotes and brackets", "key=sk-proj-Xq7L 'Kp8Vn3Bd6Hs1' (Jf5Gc0Ay)",
         "key=[masked] '[masked]' ([masked])"},
        {"cut by an ellipsis", "sk-proj-Xq7Lw2Zt…", "[masked]…"},
        {"shorter than 8 characters", "Gc0Ay sk-proj", "Gc0Ay sk-proj"},
        {"inside a longer word", "xKp8Vn3Bd6Hs1 Kp8Vn3Bd6Hs1x", "xKp8Vn3Bd6Hs1 Kp8Vn3Bd6Hs1x"},
        {"paths and ordinary words", "/home/alice/project/src/main.cpp: reading configuration...",
         "/home/alice/project/src/main.cpp: reading configuration..."},
        {"the file named by a secret, and its folder", "no " + folder.string() + "/key.json in " + shown,
         "no [masked] in " + shown},
    };
    expect_masked(rows);
    std::filesystem::remove_all(folder);
}

TEST(SecretMask, BearerTokens)
{
    const MaskRow rows[] = {
        {"a bearer token", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x_y-z~+/= sent",
         "Authorization: Bearer [masked] sent"},
        {"in lower case, after a tab", "authorization: bearer\tabcdefgh12345678", "authorization: bearer\t[masked]"},
        {"one after another", "Bearer aaaaaaaa1 Bearer bbbbbbbb2", "Bearer [masked] Bearer [masked]"},
        {"a short token, then a word bearer with a token", "Bearer -bearer  abcdefgh1234",
         "Bearer -bearer  [masked]"},
        {"bearer without a token", "Bearer null, the bearer of news", "Bearer null, the bearer of news"},
        {"a word that only ends in bearer", "Forbearer abcdefgh12345678", "Forbearer abcdefgh12345678"},
        {"at the very end", "Bearer", "Bearer"},
    };
    expect_masked(rows);
}

// The quick look that lets a document with nothing to mask pass uncopied:
// it must never miss the word, in any case and wherever it stands.
TEST(SecretMask, TheLettersOfBearerAreFoundWhereverTheyStand)
{
    const struct {
        const char* text;
        bool holds;
    } rows[] = {
        {"Authorization: Bearer abcdefgh12345678", true},
        {"AUTHORIZATION: BEARER abcdefgh12345678", true},
        {"Bearer", true},
        {"the token ends it: beaRer", true},
        {"bbearer", true},
        {"bB Bbearer", true},
        {"Forbearer", true},
        {"bear and beer", false},
        {"Beare", false},
        {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::text::holds_bearer(row.text), row.holds) << row.text;
    }
}

TEST(SecretMask, TheValueOfASecretNamedLine)
{
    const struct {
        const char* line;
        std::string masked;
    } rows[] = {
        {"CODEX_API_KEY = sk-proj-abc", "CODEX_API_KEY = [masked]"},
        {"\"OPENAI_API_KEY\" = \"sk-proj-abc\"  ", "\"OPENAI_API_KEY\" = [masked]  "},
        {"  GH_PAT: ghp_abc\r", "  GH_PAT: [masked]\r"},
        {"DB_PASS=hunter2", "DB_PASS=[masked]"},
        {"export MYSQL_PWD='pw'", "export MYSQL_PWD=[masked]"},
        {"env.OPENAI_API_KEY = \"sk-proj-abc", "env.OPENAI_API_KEY = [masked]"},
        {"env = { CODEX_API_KEY = sk-abc }", "env = { CODEX_API_KEY = [masked]"},
        {"args = [\"TOKEN=abc\"]", "args = [\"TOKEN=abc\"]"},
        {"model = \"gpt-5\"", "model = \"gpt-5\""},
        {"PWD = /home/alice", "PWD = /home/alice"},
        {"OPENAI_API_KEY =", "OPENAI_API_KEY ="},
        {"[harness.codex.env]", "[harness.codex.env]"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(mask_assigned_secret(row.line), row.masked) << row.line;
    }
}

}  // namespace
