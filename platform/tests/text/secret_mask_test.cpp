// Keys handed to a program, and bearer tokens, never come back in what is
// quoted of it; what only looks like a key by chance stays readable.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "text/secret_mask.hpp"

namespace {

using platform::text::mask_secrets;
using platform::text::names_a_secret;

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
        {"OPENAI_MODEL", false},         {"ANTHROPIC_BASE_URL", false}, {"AWS_ACCESS_KEY_ID", false},
        {"MONKEY", false},               {"KEYBOARD_LAYOUT", false},  {"TOKENIZERS_PARALLELISM", false},
        {"PATH", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(names_a_secret(row.name), row.secret) << row.name;
    }
}

TEST(SecretMask, KeysHandedOverAndInheritedAreMaskedWhereverTheyStand)
{
    const std::vector<std::pair<std::string, std::string>> handed = {
        {"QUORVEL_TEST_HANDED_API_KEY", "sk-handed-0123456789"},
        {"QUORVEL_TEST_SHORT_TOKEN", "secret"},             // under 8 characters: a common word
        {"QUORVEL_TEST_MODEL", "gpt-5-codex-very-long"},    // no secret by its name
    };
    platform::text::remember_secrets(handed);
    test_support::ScopedEnv env("QUORVEL_TEST_INHERITED_TOKEN", "ghp_inherited_abcdefgh");
    // One secret that holds another is hidden whole, not left half shown.
    test_support::ScopedEnv outer("QUORVEL_TEST_OUTER_KEY", "sk-handed-0123456789-and-more");

    struct Row {
        const char* name;
        std::string text;
        std::string masked;
    };
    const Row rows[] = {
        {"a key a table handed over", "401 Incorrect API key provided: sk-handed-0123456789.",
         "401 Incorrect API key provided: [masked]."},
        {"a key from the environment, twice", "token ghp_inherited_abcdefgh and ghp_inherited_abcdefgh",
         "token [masked] and [masked]"},
        {"a longer key holding a shorter one", "bad key sk-handed-0123456789-and-more",
         "bad key [masked]"},
        {"a bearer token", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x_y-z~+/= sent",
         "Authorization: Bearer [masked] sent"},
        {"a bearer token in lower case", "authorization: bearer abcdefgh12345678", "authorization: bearer [masked]"},
        {"a short value and a model name stay", "secret model gpt-5-codex-very-long",
         "secret model gpt-5-codex-very-long"},
        {"bearer without a token", "Bearer null, the bearer of news", "Bearer null, the bearer of news"},
        {"a word that only ends in bearer", "Forbearer abcdefgh12345678", "Forbearer abcdefgh12345678"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(mask_secrets(row.text), row.masked) << row.name;
    }
}

}  // namespace
