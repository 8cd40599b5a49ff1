// A secret in JSON text is masked however the text escapes it, and what
// holds none keeps every byte, so a reader of the journal or the report
// sees the same document.
#include <string>

#include <gtest/gtest.h>

#include "json/masked_text.hpp"
#include "json/parse.hpp"
#include "scoped_env.hpp"

namespace {

using platform::json::mask_secrets_in_json;

// The variables supply the secrets, so they must stay set until the last call. Comparison is byte
// for byte, which also pins the spacing and escapes around a mask.
TEST(MaskedJson, SecretsInStringsAreMaskedAndTheRestKeepsItsBytes)
{
    test_support::ScopedEnv key("QUORVEL_TEST_JSON_API_KEY", "sk-json-0123456789");
    test_support::ScopedEnv wrapped("QUORVEL_TEST_JSON_TOKEN", "tok-0123456789abcdefgh");
    // The value holds a quote, a backslash and a tab. JSON writes each of them as two characters,
    // so the raw value never appears in the text and a plain byte search would miss it.
    test_support::ScopedEnv quoted("QUORVEL_TEST_JSON_PASSWORD", "pa\"ss\\wo\trd-42");

    struct Row {
        const char* name;
        std::string json;
        std::string masked;
    };
    const Row rows[] = {
        {"a value", R"({"type":"tool","output":"OPENAI_API_KEY=sk-json-0123456789\n","n":1})",
         R"({"type":"tool","output":"OPENAI_API_KEY=[masked]\n","n":1})"},
        {"a member name", R"({"sk-json-0123456789":true})", R"({"[masked]":true})"},
        {"a secret the escapes split", R"(["pa\"ss\\wo\trd-42 sent"])", R"(["[masked] sent"])"},
        {"a secret written with \\u escapes", R"(["sk-json-\u0030123456789"])", R"(["[masked]"])"},
        {"a secret wrapped over two lines", R"({"stderr":"provided: tok-0123456789\nabcdefgh\nend"})",
         R"({"stderr":"provided: [masked]\n[masked]\nend"})"},
        {"nothing to mask keeps its escapes", "{\n  \"a\": \"caf\\u00e9 \\/ \\\"q\\\"\",\n  \"b\": [1, 2.5e3, null]\n}",
         "{\n  \"a\": \"caf\\u00e9 \\/ \\\"q\\\"\",\n  \"b\": [1, 2.5e3, null]\n}"},
        {"a bearer token", R"({"stderr":"Authorization: Bearer abcdefgh12345678"})",
         R"({"stderr":"Authorization: Bearer [masked]"})"},
        {"records one a line", "{\"a\":\"sk-json-0123456789\"}\n{\"b\":\"x\"}\n",
         "{\"a\":\"[masked]\"}\n{\"b\":\"x\"}\n"},
        {"a string that never ends", R"({"a":"ok","b":"key sk-json-0123456789)", R"({"a":"ok","b":"key [masked])"},
    };
    for (const Row& row : rows) {
        const std::string masked = mask_secrets_in_json(row.json);
        EXPECT_EQ(masked, row.masked) << row.name;
    }
    // What was JSON stays JSON.
    EXPECT_TRUE(platform::json::parse(mask_secrets_in_json(rows[2].json)).has_value());
}

}  // namespace
