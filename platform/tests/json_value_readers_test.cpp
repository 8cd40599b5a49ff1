/*
 * Checks the single-value readers for numbers, texts, booleans, maps, optionals and enumerations,
 * mostly over parsed values. A row goes through read_shown, which parses the text, runs one reader
 * over the value and turns the result back into JSON through as_value, or gives the error's text.
 * Each table can thus list plain input and output strings. Enumeration readers return the index of
 * the name they matched, so their rows expect numbers. The last test uses from_text instead, to
 * check positions.
 */
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/enumeration.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace platform::json {
namespace {

template <class T>
Value as_value(const T& value) {
  return Value(value);
}

// The more specialised overload, so optionals come here: an empty one becomes null, a full one
// goes on to the overload above.
template <class T>
Value as_value(const std::optional<T>& value) {
  return value ? as_value(*value) : Value(nullptr);
}

// Reads `text` as a parsed value with `read` and shows the result as JSON, or
// the error's text.
template <class T>
std::string read_shown(std::string_view text, Reader<T> read) {
  auto value = parse(text);
  // The prefix keeps a mistake in a row's JSON from looking like a refusal by the reader under
  // test.
  if (!value) return "unparsed: " + value.error().text();
  auto result = from_value(std::move(*value), read);
  if (!result) return result.error().text();
  return dump(as_value(*result));
}

struct Case {
  std::string input;
  std::string expected;
};

// The kind of a number follows from how it is written, so 2.0 and 1e3 are floating point and
// refused although their values are whole. Integers out of range are an invalid value, not an
// invalid type. 18446744073709551616 is 2^64, one more than a u64 holds, so it is parsed as
// floating point and refused for its type.
TEST(JsonValueReaders, IntegersAreCheckedForKindAndRange) {
  const Case u32_cases[] = {
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"("5")", R"(invalid type: string "5", expected u32)"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const Case& c : u32_cases) EXPECT_EQ(read_shown(c.input, read_u32), c.expected) << c.input;

  // Both ends of the i32 range and the first integer beyond each.
  const Case i32_cases[] = {
      {"-2147483648", "-2147483648"},
      {"2147483647", "2147483647"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const Case& c : i32_cases) EXPECT_EQ(read_shown(c.input, read_i32), c.expected) << c.input;

  // The largest u64 stays an exact integer all the way through; as a double it would be rounded.
  EXPECT_EQ(read_shown("18446744073709551615", read_u64), "18446744073709551615");
  EXPECT_EQ(read_shown("-1", read_usize), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_shown("1e21", read_u64), "invalid type: floating point `1e21`, expected u64");
  EXPECT_EQ(read_shown("1.5e-7", read_u64), "invalid type: floating point `1.5e-7`, expected u64");
}

// Integers are converted, and dump shows the change: 7 comes back as 7.0. Null is still refused,
// since accepting it is left to read_optional.
TEST(JsonValueReaders, FloatsTakeAnyNumber) {
  const Case cases[] = {
      {"7", "7.0"},
      {"-3", "-3.0"},
      {"2.5", "2.5"},
      {R"("1")", R"(invalid type: string "1", expected f64)"},
      {"null", "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_shown(c.input, read_f64), c.expected) << c.input;
}

TEST(JsonValueReaders, TextsBooleansMapsAndOptionalValues) {
  const Case string_cases[] = {
      {R"("a\"b")", R"("a\"b")"},
      {"5", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid type: sequence, expected a string"},
  };
  for (const Case& c : string_cases) EXPECT_EQ(read_shown(c.input, read_string), c.expected) << c.input;

  EXPECT_EQ(read_shown("false", read_bool), "false");
  EXPECT_EQ(read_shown("null", read_bool), "invalid type: null, expected a boolean");

  // The map comes back sorted by key, b before a in the input but a before b in the output.
  EXPECT_EQ(read_shown(R"({"b":"2","a":"1"})", read_string_map), R"({"a":"1","b":"2"})");
  EXPECT_EQ(read_shown(R"({"a":1})", read_string_map), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_shown(R"(["a"])", read_string_map), "invalid type: sequence, expected a map");

  // Null alone gives an empty optional; a value of the wrong kind still gets the inner reader's
  // refusal.
  EXPECT_EQ(read_shown("null", read_optional<read_u32>), "null");
  EXPECT_EQ(read_shown("5", read_optional<read_string>), "invalid type: integer `5`, expected a string");
  // These look empty or false but aren't null, so each must come back as a value. The last one
  // also shows that read_any keeps members in their written order, z before a.
  for (const char* kept : {"[]", "{}", R"("")", "false", R"({"z":1,"a":2})"}) {
    EXPECT_EQ(read_shown(kept, read_optional<read_any>), kept);
  }
}

// The enumerators stand in the same order as role_names, since a name's position decides which one
// is read: "system" is at position 2 and gives Role::system. Change both together.
enum class Role { user, assistant, system };
enum class Party { agent, judge };
constexpr std::array<std::string_view, 3> role_names{"user", "assistant", "system"};
constexpr std::array<std::string_view, 2> party_names{"agent", "judge"};
constexpr std::array<std::string_view, 1> single_names{"only"};

// Converts the enumerator to its number, because as_value needs something a Value can be built
// from.
std::expected<std::size_t, Error> read_role(Source& in) {
  auto role = read_enum<Role, role_names>(in);
  if (!role) return std::unexpected(role.error());
  return static_cast<std::size_t>(*role);
}

std::expected<std::size_t, Error> read_party(Source& in) { return read_variant(in, party_names); }

// Differs from read_role in its unit setting alone, which also accepts an empty object as the
// content of the single member.
std::expected<std::size_t, Error> read_role_buffered(Source& in) {
  auto role = read_enum<Role, role_names, UnitValue::null_or_empty_object>(in);
  if (!role) return std::unexpected(role.error());
  return static_cast<std::size_t>(*role);
}

std::expected<std::size_t, Error> read_single(Source& in) { return read_variant(in, single_names); }

// The name is checked before its content, so {"agnt":5} is refused for the name and not for the 5.
// An object must have exactly one member; none or two give the same refusal. The wording depends
// on the number of names: "one of" with a list for three, "or" for two, and the bare name for one.
TEST(JsonEnumerations, ReadFromAStringOrASingleMemberObject) {
  const Case role_cases[] = {
      {R"("user")", "0"},
      {R"("system")", "2"},
      {R"({"assistant":null})", "1"},
      {R"("Assistant")", "unknown variant `Assistant`, expected one of `user`, `assistant`, `system`"},
      {R"("")", "unknown variant ``, expected one of `user`, `assistant`, `system`"},
      {R"({"user":1})", "invalid type: integer `1`, expected unit"},
      {R"({"user":{}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"user":null,"system":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["user"])", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : role_cases) EXPECT_EQ(read_shown(c.input, read_role), c.expected) << c.input;

  EXPECT_EQ(read_shown(R"("judges")", read_party), "unknown variant `judges`, expected `agent` or `judge`");
  EXPECT_EQ(read_shown(R"({"agnt":5})", read_party), "unknown variant `agnt`, expected `agent` or `judge`");
  EXPECT_EQ(read_shown(R"({"judge":null})", read_party), "1");
  EXPECT_EQ(read_shown(R"("x")", read_single), "unknown variant `x`, expected `only`");

  EXPECT_EQ(read_shown(R"({"user":{}})", read_role_buffered), "0");
  // The looser setting stops at an empty object; one with a member is refused like any other map.
  EXPECT_EQ(read_shown(R"({"user":{"a":null}})", read_role_buffered), "invalid type: map, expected unit");
}

// In the first row column 12 is the closing quote, counting the leading space. In {"user":5} the 5
// is at column 9, but the refusal gives column 10, the closing brace.
TEST(JsonEnumerations, FromTextRefusalsArePositioned) {
  EXPECT_EQ(from_text(R"( "Assistant" )", read_role).error().text(),
            "unknown variant `Assistant`, expected one of `user`, `assistant`, `system` at line 1 column 12");
  EXPECT_EQ(from_text(R"({"user":5})", read_role).error().text(),
            "invalid type: integer `5`, expected unit at line 1 column 10");
  EXPECT_EQ(*from_text(R"({"system":null})", read_role), 2u);
}

}  // namespace
}  // namespace platform::json
