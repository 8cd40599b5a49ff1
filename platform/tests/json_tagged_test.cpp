/*
 * Checks objects and arrays whose type tag decides how the rest is read. First read_tagged takes
 * the tag out of the source and holds the other members back as content; then build picks a Record
 * by the tag and runs it over that content. The helpers from_json and from_parsed lead into build
 * from raw text and from a parsed value, so one table can hold both to the same answers. Errors
 * met while seeking the tag in text have a position, but those from held-back content have none. A
 * last test covers reading timestamps from a value.
 */
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/enumeration.hpp"
#include "json/from_value.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"

namespace platform::json {
namespace {

// A tagged observation of the tests' own: two variants with members, and
// every other tag as "other".
constexpr std::array<std::string_view, 3> role_names{"user", "assistant", "system"};

std::expected<std::string, Error> read_role(Source& in) {
  // The null_or_empty_object setting lets {"user":{}} stand for "user" as well as {"user":null}.
  // The result is an index into role_names, which is turned back into the name below.
  auto index = read_variant(in, role_names, UnitValue::null_or_empty_object);
  if (!index) return std::unexpected(index.error());
  return std::string(role_names[*index]);
}

struct Said {
  std::string role;
  std::string text;
};

struct Opened {
  std::uint64_t turn = 0;
  std::string role;
  // May be left out in both forms; shown_opened then prints a dash for it.
  std::optional<std::string> note;
};

std::string shown_said(const Said& said) { return "said " + said.role + ": " + said.text; }

std::string shown_opened(const Opened& opened) {
  return "opened " + std::to_string(opened.turn) + " " + opened.role + " " + opened.note.value_or("-");
}

// Returns the chosen variant as text, or the error's text. The tag is compared exactly, so
// "Opened" is not "opened" and falls through to "other".
std::string build(Tagged tagged) {
  // The second text is the one used when an array has the wrong length: ["said","user"] gives
  // "invalid length 1, expected struct variant Note::Said with 2 elements". The tag is already
  // gone from the content, so it isn't counted.
  static const Record<Said> said("struct variant Note::Said", "struct variant Note::Said with 2 elements",
                                 {
                                     member<&Said::role, read_role>("role", Presence::required),
                                     member<&Said::text, read_string>("text", Presence::required),
                                 });
  // As note is the last member and defaulted, ["opened",2,"system"] is complete without it.
  static const Record<Opened> opened("struct variant Note::Opened", "struct variant Note::Opened with 3 elements",
                                     {
                                         member<&Opened::turn, read_usize>("turn", Presence::required),
                                         member<&Opened::role, read_role>("role", Presence::required),
                                         member<&Opened::note, read_optional<read_string>>("note", Presence::defaulted),
                                     });
  ValueSource content(tagged.content, Origin::buffered);
  if (tagged.tag == "said") {
    auto record = said.read(content);
    return record ? shown_said(*record) : record.error().text();
  }
  if (tagged.tag == "opened") {
    auto record = opened.read(content);
    return record ? shown_opened(*record) : record.error().text();
  }
  // Content in object form is ignored for other tags, whatever members it has; only the array form
  // is checked.
  if (tagged.content.is_array()) {
    // Other tags take no content in the array form.
    (void)content.begin_array();
    // Nothing has been read from the array, so ending it fails if it holds elements: ["tool",1]
    // gives "invalid length 1, expected 0 elements in sequence", while ["tool"] passes.
    if (auto end = content.end_array(); !end) return end.error().text();
  }
  return "other";
}

std::string from_json(std::string_view text) {
  TextSource in(text);
  auto tagged = read_tagged(in, "type", "internally tagged enum Note");
  if (!tagged) return tagged.error().text();
  // Comes before build, so text left after the value is refused whatever the tag is: in
  // {"type":"x"} 1 the tag would otherwise give "other".
  if (auto end = in.finish(); !end) return end.error().text();
  return build(std::move(*tagged));
}

// Starts from a parsed value, in which repeated names are already merged and positions are lost.
// "unparsed" marks input that parse refused, so it can't pass for a refusal by read_tagged.
std::string from_parsed(std::string_view text) {
  auto value = parse(text);
  if (!value) return "unparsed";
  ValueSource in(*value);
  auto tagged = read_tagged(in, "type", "internally tagged enum Note");
  if (!tagged) return tagged.error().text();
  return build(std::move(*tagged));
}

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// Both routes can share one expected text because each refusal here comes from held-back content
// and so has no position. In the first row turn, role and at are held back until the tag at the
// end selects opened, whose record then skips at.
TEST(JsonTagged, ReadsTheTagAnywhereThenTheVariantFromHeldBackContent) {
  const Case cases[] = {
      {"tag last, unlisted member passed over", R"({"turn":1,"role":"user","at":"x","type":"opened"})",
       "opened 1 user -"},
      {"other tag", R"({"type":"tool","turn":1,"event":{}})", "other"},
      {"tag case matters", R"({"type":"Opened","turn":1})", "other"},
      {"array form", R"(["said","user","hi"])", "said user: hi"},
      {"array form, trailing optional left off", R"(["opened",2,"system"])", "opened 2 system -"},
      {"enumeration held back as an object", R"({"type":"said","role":{"user":{}},"text":"t"})", "said user: t"},
      {"variant without its members", R"({"type":"opened"})", "missing field `turn`"},
      {"first missing in declaration order", R"({"type":"said","text":"t"})", "missing field `role`"},
      {"bad value in held-back content", R"({"type":"opened","turn":-1,"role":"user"})",
       "invalid value: integer `-1`, expected usize"},
      {"array too short", R"(["said","user"])", "invalid length 1, expected struct variant Note::Said with 2 elements"},
      {"array too long", R"(["said","user","hi","x"])", "invalid length 3, expected 2 elements in sequence"},
      {"other tag with elements", R"(["tool",1])", "invalid length 1, expected 0 elements in sequence"},
      {"other tag alone", R"(["tool"])", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_json(c.input), c.expected) << c.name << " (text)";
    EXPECT_EQ(from_parsed(c.input), c.expected) << c.name << " (parsed)";
  }
}

// A second tag is refused at the end of its name, column 21, even though its value is the same as
// the first.
TEST(JsonTagged, RefusalsWhileSeekingTheTag) {
  const Case text_cases[] = {
      {"no tag", R"({"turn":1})", "missing field `type` at line 1 column 10"},
      {"empty array", "[]", "missing field `type` at line 1 column 2"},
      {"tag not a string", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"tag null", R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"not an object or array", R"("said")",
       R"(invalid type: string "said", expected internally tagged enum Note at line 1 column 6)"},
      {"second tag, same value", R"({"type":"said","type":"said"})", "duplicate field `type` at line 1 column 21"},
      {"text after the value", R"({"type":"x"} 1)", "trailing characters at line 1 column 14"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : text_cases) EXPECT_EQ(from_json(c.input), c.expected) << c.name;

  // The same refusals from a parsed value, without the position.
  EXPECT_EQ(from_parsed(R"({"turn":1})"), "missing field `type`");
  EXPECT_EQ(from_parsed("5"), "invalid type: integer `5`, expected internally tagged enum Note");
}

// Passing the list of tags moves the check into read_tagged, which then stops at the end of the
// tag's string. For {"type":"tool","x":} that is column 14, so the syntax error after "x" is not
// reached. Without a list, an unknown tag is passed on to the caller.
TEST(JsonTagged, AClosedSetOfTagsIsCheckedAsSoonAsTheTagIsRead) {
  constexpr std::array<std::string_view, 2> tags{"said", "opened"};
  const auto read = [&](std::string_view text) {
    TextSource in(text);
    auto tagged = read_tagged(in, "type", "internally tagged enum Note", tags);
    return tagged ? tagged->tag : tagged.error().text();
  };
  EXPECT_EQ(read(R"({"turn":1,"type":"opened"})"), "opened");
  EXPECT_EQ(read(R"(["said"])"), "said");
  EXPECT_EQ(read(R"({"type":"Said"})"), "unknown variant `Said`, expected `said` or `opened` at line 1 column 14");
  // Before a second tag, and before a later member's syntax error.
  EXPECT_EQ(read(R"({"type":"tool","type":"said"})"),
            "unknown variant `tool`, expected `said` or `opened` at line 1 column 14");
  EXPECT_EQ(read(R"({"type":"tool","x":})"), "unknown variant `tool`, expected `said` or `opened` at line 1 column 14");
  EXPECT_EQ(read(R"(["tool",1])"), "unknown variant `tool`, expected `said` or `opened` at line 1 column 7");
}

// Content held back from text keeps both copies of role, so the record sees the repeat and refuses
// it. On the other route parse has left one copy, and the record reads normally.
TEST(JsonTagged, RepeatedMemberIsRefusedFromTextOnly) {
  const std::string text = R"({"type":"said","role":"user","role":"user","text":"t"})";
  EXPECT_EQ(from_json(text), "duplicate field `role`");
  EXPECT_EQ(from_parsed(text), "said user: t");

  // A bad value met before the repeat is reported first.
  EXPECT_EQ(from_json(R"({"type":"said","role":5,"role":"user"})"),
            "invalid type: integer `5`, expected string or map");
}

// Repeats inside a value that is read whole are merged, not refused: a keeps its first place and
// takes its last value, 3.
TEST(JsonTagged, ValuesTakenWholeFromHeldBackContentMergeRepeats) {
  TextSource in(R"({"type":"x","input":{"a":1,"b":2,"a":3}})");
  auto tagged = read_tagged(in, "type", "internally tagged enum Note");
  ASSERT_TRUE(tagged);
  ValueSource content(tagged->content, Origin::buffered);
  ASSERT_TRUE(content.begin_object());
  auto key = content.next_key();
  // Checks the result, then the optional, then the name, so nothing empty is dereferenced. That
  // the first name is input also shows that the tag was taken out of the content.
  ASSERT_TRUE(key && *key && **key == "input");
  auto input = content.read_value();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->dump(), R"({"a":3,"b":2})");
}

// A good timestamp comes back as the same string. The thirtieth of February has the right shape
// but names no real day, so it gets the same refusal as a missing millisecond part.
TEST(JsonTimestamps, OnlyMillisecondInstantsOfRealDates) {
  const Case cases[] = {
      {"well-formed", R"("2026-01-01T00:00:00.000Z")", "2026-01-01T00:00:00.000Z"},
      {"no milliseconds", R"("2026-01-01T00:00:00Z")",
       "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"},
      {"thirtieth of February", R"("2026-02-30T00:00:00.000Z")",
       "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"},
      {"not a string", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = timestamp_from_value(*parse(c.input));
    EXPECT_EQ(read ? *read : read.error().text(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace platform::json
