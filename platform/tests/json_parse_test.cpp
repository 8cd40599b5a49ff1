/*
 * Pins what parse accepts, the values it yields and the exact wording and position of its errors.
 * A failed result carries message(), the bare reason, and text(), which adds line and column.
 * Accepted values are mostly checked through dump, whose compact form shows number kinds and
 * member order. The nesting limit is tested through parse and through TextSource, and
 * resolve_escapes on text that need not be JSON.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/text_source.hpp"
#include "json/writer.hpp"

namespace platform::json {
namespace {

TEST(JsonParse, ReadsWellFormedTexts) {
  struct Case {
    std::string text;
    std::string expected;  // compact form of the value read
  };
  // An integer that fits 64 bits stays exact, and one step past either end becomes a float:
  // 18446744073709551616 reads as 1.8446744073709552e+19. -0 is a float because integers have no
  // negative zero. 1e-400 underflows to zero and keeps its sign. An escaped slash is written back
  // bare, and é stays UTF-8.
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", "\"é😀/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"café € 😀\""},
      {"[0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "[0,-0.0,-1,18446744073709551615,1.8446744073709552e+19,-9223372036854775808]"},
      {"[-9223372036854775809,1.5,1E2,2e-3,1e-400,-1e-400]",
       "[-9.223372036854776e+18,1.5,100.0,0.002,0.0,-0.0]"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(dump(*value), c.expected) << c.text;
  }
}

TEST(JsonParse, NumbersKeepTheirKinds) {
  auto value = parse("[1,-1,1.0,-0]");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second check is what proves the
  // signed kind.
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_TRUE((*value)[3].is_number_float());
}

TEST(JsonParse, RepeatedNameKeepsItsFirstPlaceAndItsLastValue) {
  auto value = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump(*value), R"({"a":3,"b":2})");

  // Past the size where members are found through an index.
  std::string text = "{";
  // Each round leaves a comma behind, so the repeated k3 and k39 continue the same object: 42
  // members are written and 40 remain.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"last","k39":"end"})";
  auto large = parse(text);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 40u);
  EXPECT_EQ((*large)["k3"], "last");
  // Lookup by name cannot show order, so the underlying container is walked to see that k3 is
  // still the fourth member.
  const auto& members = large->get_ref<const Value::object_t&>();
  EXPECT_EQ(members.begin()->first, "k0");
  EXPECT_EQ(std::next(members.begin(), 3)->first, "k3");
  EXPECT_EQ((*large)["k39"], "end");
}

TEST(JsonParse, RefusesMalformedTextsWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\": [\n    tru,\n  ]\n}", "expected ident at line 3 column 8"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    // Must be an ASSERT, since error() below is meaningful just for a failed result.
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().text(), c.expected) << c.text;
  }
}

// The container that reaches the limit is refused as it opens: 127 levels pass, and the 128th
// bracket fails at its own column, 128.
TEST(JsonParse, NestingStopsAtTheLimit) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok));

  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  auto refused = parse(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, AnotherLimitMovesWhereNestingStops) {
  // With a limit of 136 the same rule applies: 135 levels pass and the 136th is refused.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(135), 136));
  auto refused = parse(nested(136), 136);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 136");

  // A reader over the text counts the containers it enters and the values it
  // takes whole against the same limit.
  const std::string wrapped = "[" + nested(130) + "]";
  // The text has 131 levels, one from the outer brackets and 130 inside, which is just under 132.
  // The calls follow the text: enter the array, ask whether an element follows, then take that
  // element whole.
  TextSource in(wrapped, 132);
  ASSERT_TRUE(in.begin_array());
  ASSERT_TRUE(in.next_element().value());
  EXPECT_TRUE(in.read_value());
  // Without a limit argument the same 131 levels are too many. Entering the array still succeeds,
  // and the error appears when the nested value is read.
  TextSource short_limit(wrapped);
  ASSERT_TRUE(short_limit.begin_array());
  ASSERT_TRUE(short_limit.next_element().value());
  auto value = short_limit.read_value();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "recursion limit exceeded");
}

// Depth must end in an ordinary error and not exhaust the stack. Neither text closes its
// containers, but the limit is met long before the end of input, so the error is about recursion
// and not EOF.
TEST(JsonParse, MillionLevelsDeepIsAnErrorValue) {
  std::string text(1'000'000, '[');
  auto arrays = parse(text);
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().text(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  auto refused = parse(objects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded");
}

TEST(JsonParse, ResolvesEscapesWhereverTheyStand) {
  struct Case {
    const char* name;
    std::string text;
    std::string resolved;
  };
  const Case cases[] = {
      {"none", "plain text", "plain text"},
      {"short escapes", R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {"outside a string too", R"(C:\new)", "C:\new"},
      {"a resolved backslash starts nothing", R"(C:\\new)", R"(C:\new)"},
      {"unicode escape", R"(\u72b6\uff1a403)", "\u72b6\uff1a403"},
      {"upper-case hex", R"(\u00C9)", "\u00c9"},
      {"surrogate pair", R"(\ud83d\ude00!)", "\U0001F600!"},
      {"lone trailing surrogate kept", R"(\udc00)", R"(\udc00)"},
      {"leading surrogate alone kept", R"(\ud83dx)", R"(\ud83dx)"},
      {"short hex kept", R"(\u12 and \u)", R"(\u12 and \u)"},
      {"unknown escape kept", R"(\x41\N)", R"(\x41\N)"},
      {"backslash at the end kept", "end\\", "end\\"},
      {"escaped NUL", R"(a\u0000b)", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_escapes(c.text), c.resolved) << c.name;
  }
}

}  // namespace
}  // namespace platform::json
