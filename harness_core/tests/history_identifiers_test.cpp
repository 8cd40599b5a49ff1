// Slugs, session names, run ids, labels, bounded error texts and harness
// identity agreement of the history store.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/history/bounded_text.hpp"
#include "domain/history/harness_id_matches.hpp"
#include "domain/history/history_labels.hpp"
#include "domain/history/run_id.hpp"
#include "domain/history/session_name.hpp"
#include "domain/history/slug.hpp"
#include "json/read.hpp"

namespace {

using namespace tavrin_core::domain::history;

// Checks the text rules of the history store by running tables of inputs through its functions.
// Two kinds of function appear: those that build a value repair their input by replacing, trimming
// or cutting, while those that parse or read refuse whatever breaks a rule and return a message.
// Readers go through the JSON layer, so a wrong type and a broken rule give different messages.
// Each table row carries a name that is printed on failure.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(HistorySlug, SessionProjectAndDefaultNames)
{
    // Letters become lower case, each run of other characters becomes one dash, and dashes at the
    // ends are dropped. If nothing is left, the name falls back to `session`.
    const std::vector<TextCase> session = {
        {"words", "My Task!", "my-task"},
        {"outer and doubled dashes", "--a--b--", "a-b"},
        {"non-ASCII between", "a\u65e5b", "a-b"},
        {"underscore", "fix_it", "fix-it"},
        {"empty", "", "session"},
        {"only non-ASCII", "\u65e5\u672c", "session"},
        {"already a slug", "a-b-1", "a-b-1"},
    };
    for (const auto& c : session) {
        EXPECT_EQ(slug(c.input), c.expected) << c.name;
        // Names that went through the function once may go through it again, so a second pass must
        // change nothing.
        EXPECT_EQ(slug(slug(c.input)), slug(c.input)) << c.name << " (idempotent)";
    }

    // Unlike session slugs, these keep case, dots and underscores. In `C:\Users` the colon and the
    // backslash form one run and give a single dash; a path with nothing usable becomes `project`.
    const std::vector<TextCase> project = {
        {"windows path", "C:\\Users\\me\\proj", "C-Users-me-proj"},
        {"dots and underscores kept", "C:\\Work\\my.app_2", "C-Work-my.app_2"},
        {"posix path", "/home/me/Proj", "home-me-Proj"},
        {"root", "/", "project"},
    };
    for (const auto& c : project) {
        EXPECT_EQ(project_slug(c.input), c.expected) << c.name;
    }

    const std::string letters47(47, 'a');
    const std::string letters60(60, 'b');
    // At most six words are used and the result is cut to 48 characters. With 47 letters and a
    // second word, the 48th character is the dash, which is then dropped, leaving 47. A piece
    // without usable characters, such as `!!`, adds no word.
    const std::vector<TextCase> defaults = {
        {"six words", "Fix the failing tests in parser module please", "fix-the-failing-tests-in-parser"},
        {"punctuation", "Hello, World!", "hello-world"},
        {"nothing usable", "!!! ???", "session"},
        {"empty", "", "session"},
        {"cut ends on a dash", letters47 + " second", letters47},
        {"long word cut", letters60, std::string(48, 'b')},
        {"unicode white space splits", "one\u3000two", "one-two"},
        {"empty words skipped", "a !! b", "a-b"},
    };
    for (const auto& c : defaults) {
        EXPECT_EQ(default_session_name(c.input), c.expected) << c.name;
    }
}

TEST(HistorySessionName, ParseAndRead)
{
    for (const char* good : {"a-b-1", "session", "x"}) {
        ASSERT_TRUE(SessionName::parse(good)) << good;
        EXPECT_EQ(SessionName::parse(good)->text(), good);
    }
    // Parsing accepts only text that already has the slug form; it doesn't repair `A-b` into
    // `a-b`.
    for (const char* bad : {"A-b", "a--b", "-a", "a-", "a_b", ""}) {
        EXPECT_FALSE(SessionName::parse(bad)) << bad;
    }

    // The raw literal includes the JSON quotes, so the reader sees a string of the right type and
    // refuses its content. The bare `3` below fails earlier, on its type.
    auto refused = platform::json::from_text<SessionName>(R"("A-b")", &SessionName::read);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "must be a non-empty session name of lowercase ASCII letters and digits joined by single dashes");
    auto wrong_type = platform::json::from_text<SessionName>("3", &SessionName::read);
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message(), "invalid type: integer `3`, expected a string");
}

TEST(HistoryRunId, CanonicalFormOnly)
{
    const std::string v7 = "01890A5D-AC96-774B-BCCE-B302099A8057";
    auto upper = RunId::parse_canonical(v7);
    ASSERT_TRUE(upper);
    // Upper-case digits are accepted on input but written back in lower case, so two spellings of
    // one id end up the same.
    EXPECT_EQ(upper->fmt(), "01890a5d-ac96-774b-bcce-b302099a8057");

    struct Case {
        const char* name;
        std::string text;
    };
    // The version is the first digit of the third group and must be 1 to 8. The variant is the
    // first byte of the fourth group and must lie between 0x80 and 0xBF: `7cce` starts with 0x7C
    // and `ccce` with 0xCC, so both fall outside.
    const std::vector<Case> refused = {
        {"braced", "{" + v7 + "}"},
        {"no hyphens", "01890a5dac96774bbcceb302099a8057"},
        {"urn", "urn:uuid:" + v7},
        {"version 0", "01890a5d-ac96-074b-bcce-b302099a8057"},
        {"version 9", "01890a5d-ac96-974b-bcce-b302099a8057"},
        {"variant below 0x80", "01890a5d-ac96-774b-7cce-b302099a8057"},
        {"variant above 0xBF", "01890a5d-ac96-774b-ccce-b302099a8057"},
        {"nil", "00000000-0000-0000-0000-000000000000"},
        {"not a uuid", "run-1"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(RunId::parse_canonical(c.text)) << c.name;
    }
    // Ids of other versions are readable even though newly minted ones are version 7.
    EXPECT_TRUE(RunId::parse_canonical("6ba7b810-9dad-11d1-80b4-00c04fd430c8")) << "version 1";

    auto bad = platform::json::from_text<RunId>(R"("run-1")", &RunId::read);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 variant");

    const RunId minted = RunId::mint();
    EXPECT_EQ(minted.uuid().version(), 7u);
    EXPECT_EQ(RunId::parse_canonical(minted.fmt()), minted);
}

TEST(HistoryLabelsRules, CommaListsAndPairs)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<HistoryLabels> labels;  // nothing: refused with `message`
        std::string message;
    };
    // The text is split at commas, each piece is trimmed, and the first `=` separates key from
    // value. That is why `a=b=c` gives the value `b=c`, and why the space inside `team = core`
    // stays in the key and is refused. A trailing comma leaves an empty piece, which is an error.
    // The key is checked before the value.
    const std::vector<Case> cases = {
        {"two pairs", "team=core,owner=me", HistoryLabels{{"owner", "me"}, {"team", "core"}}, ""},
        {"pieces trimmed", " team=core , owner=me ", HistoryLabels{{"owner", "me"}, {"team", "core"}}, ""},
        {"space before = stays in the key", "team = core,owner=me", std::nullopt,
         "invalid history label key `team `: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning "
         "with a letter or digit"},
        {"trailing comma", "team=core,", std::nullopt, "invalid history label ``: expected KEY=VALUE"},
        {"value holds =", "a=b=c", HistoryLabels{{"a", "b=c"}}, ""},
        {"later wins", "a=1,a=2", HistoryLabels{{"a", "2"}}, ""},
        {"empty value", "a=", std::nullopt, "invalid history label `a`: value must not be empty"},
        {"key message before empty value", ".a=", std::nullopt,
         "invalid history label key `.a`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning "
         "with a letter or digit"},
    };
    for (const auto& c : cases) {
        auto got = parse_history_label_comma_list(c.text);
        if (c.labels) {
            // The streamed error is evaluated only if the assertion fails, so it isn't read from a
            // successful result.
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.labels) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.message) << c.name;
        }
    }

    struct PairCase {
        const char* name;
        std::string key;
        std::string value;
        bool valid;
    };
    const std::vector<PairCase> pairs = {
        {"key of 64", std::string(64, 'k'), "v", true},
        {"key of 65", std::string(65, 'k'), "v", false},
        {"value of 256", "k", std::string(255, 'v') + "\u00e9", true},
        {"value of 257", "k", std::string(257, 'v'), false},
        {"tab", "k", "a\tb", false},
        {"DEL", "k", "a\x7f", false},
        {"NEL", "k", "a\u0085", false},
        {"no-break space", "k", "a\u00a0b", true},
        {"key starts with a dot", ".k", "v", false},
        {"key with dot, dash, underscore", "k.a-b_c", "v", true},
    };
    for (const auto& p : pairs) {
        // The check returns a message for a bad label and nothing for a good one, hence the
        // negation.
        EXPECT_EQ(!check_history_label(p.key, p.value).has_value(), p.valid) << p.name;
    }
    EXPECT_EQ(check_history_label("k", std::string(257, 'v')).value_or(""),
              "invalid history label `k`: value exceeds 256 characters");
    EXPECT_EQ(check_history_label("k", "a\tb").value_or(""),
              "invalid history label `k`: value must not contain control characters");

    const std::vector<std::string> list = {"b=2", "a=1"};
    EXPECT_EQ(parse_history_label_list(list).value(), (HistoryLabels{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(parse_history_label_pair("noequals").error(), "invalid history label `noequals`: expected KEY=VALUE");

    HistoryLabels target{{"a", "config"}, {"b", "config"}};
    // The second set wins where both hold a key, so `b` changes to `request` while `a` keeps its
    // value.
    extend_history_labels(target, HistoryLabels{{"b", "request"}, {"c", "request"}});
    EXPECT_EQ(target, (HistoryLabels{{"a", "config"}, {"b", "request"}, {"c", "request"}}));

    std::string written;
    write_history_labels(HistoryLabels{{"z", "1"}, {"a", "q\""}}, written);
    // Keys are written in sorted order whatever the order of insertion, and quotes in values are
    // escaped.
    EXPECT_EQ(written, R"({"a":"q\"","z":"1"})");

    auto from_json = platform::json::from_text<HistoryLabels>(R"({"a":"1","b":2})", &read_history_labels);
    ASSERT_FALSE(from_json);
    EXPECT_EQ(from_json.error().message(), "invalid type: integer `2`, expected a string");
    auto not_map = platform::json::from_text<HistoryLabels>("null", &read_history_labels);
    ASSERT_FALSE(not_map);
    EXPECT_EQ(not_map.error().message(), "invalid type: null, expected a map");
    // Labels read from JSON pass the same rules as typed ones, so a well-formed map can still be
    // refused for its content.
    auto bad_label = platform::json::from_text<HistoryLabels>(R"({"a":""})", &read_history_labels);
    ASSERT_FALSE(bad_label);
    EXPECT_EQ(bad_label.error().message(), "invalid history label `a`: value must not be empty");
}

TEST(HistoryBoundedText, BuildAndRead)
{
    EXPECT_EQ(bounded_error_text("  boom \n"), "boom");
    EXPECT_EQ(bounded_error_text(" \t\n"), std::nullopt);
    const std::string exact(2048, 'x');
    EXPECT_EQ(bounded_error_text(exact), exact);
    // Characters, not bytes: 3000 two-byte characters.
    std::string long_text;
    for (int i = 0; i < 3000; ++i) {
        long_text += "\u00e9";
    }
    auto cut = bounded_error_text(long_text);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, long_text.substr(0, 2047 * 2) + "\u2026");

    auto read = [](const std::string& text) {
        return platform::json::from_text<std::string>(text, &read_bounded_text);
    };
    // Reading neither trims nor shortens: outer spaces survive, and text of 2049 characters is
    // refused instead of cut.
    EXPECT_EQ(read(R"("  spaced  ")").value(), "  spaced  ");
    EXPECT_EQ(read("\"" + exact + "\"").value(), exact);
    for (const std::string& bad : {std::string(R"("")"), "\"" + std::string(2049, 'x') + "\""}) {
        auto refused = read(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "must be non-empty and at most 2048 characters");
    }
}

TEST(HistoryHarnessIdentity, Agreement)
{
    struct Case {
        const char* name;
        std::optional<std::string_view> variant;
        std::optional<std::string_view> harness_id;
        bool matches;
    };
    // A missing id agrees with any valid variant or with none. A present id must equal the harness
    // name plus `:variant` if there is one. An invalid variant such as `-fast` never agrees, even
    // if the id spells it the same way or is missing.
    const std::vector<Case> cases = {
        {"bare, no id", std::nullopt, std::nullopt, true},
        {"bare, id equal", std::nullopt, "codex", true},
        {"variant, id spelled", "fast", "codex:fast", true},
        {"variant, no id", "fast", std::nullopt, true},
        {"no variant, id with one", std::nullopt, "codex:fast", false},
        {"variant, id without it", "fast", "codex", false},
        {"invalid variant, spelled id", "-fast", "codex:-fast", false},
        {"invalid variant, no id", "-fast", std::nullopt, false},
        {"other harness", std::nullopt, "claude-code", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(harness_id_matches("codex", c.variant, c.harness_id), c.matches) << c.name;
    }
}

}  // namespace
