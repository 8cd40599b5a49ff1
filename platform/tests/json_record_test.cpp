/*
 * Checks how a table of members turns JSON into a C++ struct, and how bad input is refused. The
 * functions read_usage, read_event, read_reply and read_link each keep one Record and run it over
 * a source; from_text feeds them raw text, from_value a value that parse has already built.
 * Records nest by using one such function as the reader of another record's member. The result_of
 * overloads flatten a success or an error into one string, so a row can compare a whole record or
 * an exact refusal. Refusals from text end in a line and column; those from a value carry none.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace platform::json {
namespace {

// Small records of the tests' own, shaped like the program's replies.
struct Usage {
  // An absent member and an explicit null both leave the optional empty, so the two can't be told
  // apart after reading.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
};

// Every member is defaulted, so even [] reads as a Usage with nothing set. The record is a local
// static: it is built on the first call and shared by later ones.
std::expected<Usage, Error> read_usage(Source& in) {
  static const Record<Usage> record("Usage", {
      member<&Usage::input_tokens, read_optional<read_u64>>("input_tokens", Presence::defaulted),
      member<&Usage::output_tokens, read_optional<read_u64>>("output_tokens", Presence::defaulted),
      member<&Usage::cost_usd, read_optional<read_f64>>("cost_usd", Presence::defaulted),
  });
  return record.read(in);
}

struct Event {
  std::string kind;
  std::optional<Value> input;
  // Stays 0 when the member is left out, but null is refused because its reader isn't wrapped in
  // read_optional. The reader is read_usize, which is why refusals say usize although the field is
  // a uint64_t.
  std::uint64_t index = 0;
};

// The order of this table is also the order of elements in the array form, so ["b",null,3] gives
// kind b, no input and index 3. Reordering the rows would change what such arrays mean.
std::expected<Event, Error> read_event(Source& in) {
  static const Record<Event> record("Event", {
      member<&Event::kind, read_string>("kind", Presence::required),
      member<&Event::input, read_optional<read_any>>("input", Presence::defaulted),
      member<&Event::index, read_usize>("index", Presence::defaulted),
  });
  return record.read(in);
}

struct Reply {
  bool completion = false;
  std::optional<std::string> message;
  std::string reason;
  std::optional<Usage> usage;
  // The optional around the vector keeps "no list" apart from "empty list": an absent member is
  // shown as null, while [] is shown as [].
  std::optional<std::vector<Event>> events;
};

// Only completion has to be given. The other four may be missing from an object or left off the
// end of an array, as in [true]; reason then stays an empty string, and the three optionals stay
// empty.
std::expected<Reply, Error> read_reply(Source& in) {
  static const Record<Reply> record("Reply", {
      member<&Reply::completion, read_bool>("completion", Presence::required),
      member<&Reply::message, read_optional<read_string>>("message", Presence::defaulted),
      member<&Reply::reason, read_string>("reason", Presence::defaulted),
      member<&Reply::usage, read_optional<read_usage>>("usage", Presence::defaulted),
      member<&Reply::events, read_optional<read_list<read_event>>>("events", Presence::defaulted),
  });
  return record.read(in);
}

// Writes a read record back, absent members as null, so rows can name the
// whole result in one text.
std::string shown(const Reply& reply) {
  Output out;
  ObjectWriter object(out);
  object.field_bool("completion", reply.completion);
  object.field_opt_string("message", reply.message);
  object.field_string("reason", reply.reason);
  if (reply.usage) {
    ObjectWriter usage = object.field_object("usage");
    usage.field_opt_u64("input_tokens", reply.usage->input_tokens);
    usage.field_opt_u64("output_tokens", reply.usage->output_tokens);
    usage.field_opt_f64("cost_usd", reply.usage->cost_usd);
    // The inner object is closed before the outer one goes on to its next member, since both make
    // up one running text.
    usage.end();
  } else {
    object.field_null("usage");
  }
  if (reply.events) {
    ArrayWriter events = object.field_array("events");
    for (const Event& event : *reply.events) {
      ObjectWriter e = events.element_object();
      e.field_string("kind", event.kind);
      // An empty optional is written as null, so a skipped input and a null input give the same
      // expected text.
      e.field_opt_value("input", event.input);
      e.field_u64("index", event.index);
      e.end();
    }
    events.end();
  } else {
    object.field_null("events");
  }
  object.end();
  return out.take();
}

std::string result_of(const std::expected<Reply, Error>& reply) {
  return reply ? shown(*reply) : reply.error().text();
}

// What a Reply looks like when completion is true and nothing else was set. Rows that expect it
// prove that the extra input, such as whitespace, nulls or unlisted members, left no trace.
constexpr const char* bare = R"({"completion":true,"message":null,"reason":"","usage":null,"events":null})";

// The expected text is either the record written back as JSON or the full text of the error; the
// name is printed when a row fails.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// In [true,null,"",[10,20]] four of five elements are given, so events is empty, and the inner
// array fills the two token counts and leaves cost_usd null. Names are matched by case, so
// "Completion":5 counts as unlisted, and its number is not checked against the boolean reader. An
// integer given for cost_usd comes back as a float, 2 as 2.0.
TEST(JsonRecordFromText, ReadsObjectAndArrayForms) {
  const Case cases[] = {
      {"only the required member", R"({"completion":true})", bare},
      {"one-element array", "[true]", bare},
      {"whitespace around", " \t\r\n{\"completion\" : true}\r\n\t ", bare},
      {"optional given as null", R"({"completion":true,"message":null})", bare},
      {"unlisted members skipped, repeats too",
       R"({"x":[1,{"y":[]}],"completion":true,"x":"again","Completion":5})", bare},
      {"member order free", R"({"reason":"r","completion":false,"message":"m"})",
       R"({"completion":false,"message":"m","reason":"r","usage":null,"events":null})"},
      {"nested record in both forms",
       R"({"completion":true,"usage":{"input_tokens":10,"cost_usd":2}})",
       R"({"completion":true,"message":null,"reason":"","usage":{"input_tokens":10,"output_tokens":null,"cost_usd":2.0},"events":null})"},
      {"nested record as array", R"([true,null,"",[10,20]])",
       R"({"completion":true,"message":null,"reason":"","usage":{"input_tokens":10,"output_tokens":20,"cost_usd":null},"events":null})"},
      {"empty nested record", R"({"completion":true,"usage":[]})",
       R"({"completion":true,"message":null,"reason":"","usage":{"input_tokens":null,"output_tokens":null,"cost_usd":null},"events":null})"},
      {"negative float accepted", R"({"completion":true,"usage":{"cost_usd":-0.5}})",
       R"({"completion":true,"message":null,"reason":"","usage":{"input_tokens":null,"output_tokens":null,"cost_usd":-0.5},"events":null})"},
      {"present empty list", R"({"completion":true,"events":[]})",
       R"({"completion":true,"message":null,"reason":"","usage":null,"events":[]})"},
      {"list of records in both forms",
       R"({"completion":true,"events":[{"kind":"a","input":{"z":1,"a":[2]}},["b",null,3]]})",
       R"({"completion":true,"message":null,"reason":"","usage":null,"events":[{"kind":"a","input":{"z":1,"a":[2]},"index":0},{"kind":"b","input":null,"index":3}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_of(from_text(c.input, read_reply)), c.expected) << c.name;
  }
}

// For a scalar the column is that of its last character: in {"reason":5} the 5 is column 11. A
// missing member is noticed at the closing brace, so a bad value met earlier is reported instead.
// The repeated member is refused at the end of its second name, column 31; the text stops right
// after the colon, so trying to read the value would give an EOF error instead. Skipped members
// still have their syntax checked, as [1,,2] shows.
TEST(JsonRecordFromText, RefusalsCarryExactTextsAndPositions) {
  const Case cases[] = {
      {"empty object", "{}", "missing field `completion` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct Reply with 5 elements at line 1 column 2"},
      {"repeated member, second value unread", R"({"completion":true,"completion":)",
       "duplicate field `completion` at line 1 column 31"},
      {"null for a defaulted text", R"({"completion":true,"reason":null})",
       "invalid type: null, expected a string at line 1 column 32"},
      {"bad value before missing member", R"({"reason":5})",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"first bad value wins", R"({"reason":5,"completion":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"too many elements", R"([true,null,"r",null,null,5])", "trailing characters at line 1 column 26"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Reply at line 1 column 1"},
      {"string not a record", R"("x\"y")",
       R"(invalid type: string "x\"y", expected struct Reply at line 1 column 6)"},
      {"text after the value", R"({"completion":true} x)", "trailing characters at line 1 column 21"},
      {"nothing at all", "", "EOF while parsing a value at line 1 column 0"},
      {"wrong ident", R"({"completion":nul})", "expected ident at line 1 column 18"},
      {"float for a counter", R"({"completion":true,"usage":{"input_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {"negative index", R"({"completion":true,"events":[{"kind":"a","index":-1}]})",
       "invalid value: integer `-1`, expected usize at line 1 column 51"},
      {"null index", R"({"completion":true,"events":[["a",null,null]]})",
       "invalid type: null, expected usize at line 1 column 43"},
      {"list given an object", R"({"completion":true,"events":{}})",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {"missing member of a nested record", R"({"completion":true,"events":[{}]})",
       "missing field `kind` at line 1 column 31"},
      {"syntax error inside skipped member", R"({"x":[1,,2],"completion":true})",
       "expected value at line 1 column 9"},
      {"invalid UTF-8 in a key", "{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_of(from_text(c.input, read_reply)), c.expected) << c.name;
  }
}

// The same 200 brackets pass under an unlisted name and fail under input, because skipping builds
// no value and the depth limit applies to values that are read.
TEST(JsonRecordFromText, SkippedMembersNestWithoutLimitButReadValuesDoNot) {
  std::string deep_skipped = R"({"completion":true,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(result_of(from_text(deep_skipped, read_reply)), bare);

  std::string deep_input = R"({"completion":true,"events":[{"kind":"a","input":)" + std::string(200, '[') +
                           std::string(200, ']') + "}]}";
  auto refused = from_text(deep_input, read_reply);
  // Stops the test here if the text was accepted, as the next line needs an error to look at.
  ASSERT_FALSE(refused);
  // Compares message() rather than text(), which leaves the position out of the check.
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded");
}

// A million levels is far more than a usual stack holds at one call frame per level, so a skip
// that recursed would crash rather than fail a comparison.
TEST(JsonRecordFromText, MillionLevelsDeepEndsInErrorValues) {
  std::string skipped = R"({"completion":true,"x":)" + std::string(1'000'000, '[') +
                        std::string(1'000'000, ']') + "}";
  EXPECT_EQ(result_of(from_text(skipped, read_reply)), bare);

  // The prefix is 23 characters long, so the end of the text is at column 23 + 1000000 = 1000023.
  std::string unclosed = R"({"completion":true,"x":)" + std::string(1'000'000, '[');
  EXPECT_EQ(result_of(from_text(unclosed, read_reply)), "EOF while parsing a list at line 1 column 1000023");

  // Here 49 characters come before the brackets, so column 174 is the 125th bracket. With the
  // outer object, the events array and the event object already open, it is the 128th level. The
  // refusal comes there, long before the missing closing brackets could matter.
  std::string read = R"({"completion":true,"events":[{"kind":"a","input":)" + std::string(1'000'000, '[');
  EXPECT_EQ(result_of(from_text(read, read_reply)), "recursion limit exceeded at line 1 column 174");
}

// A record whose optional member must still be given in the array form, and
// whose required members are not all leading.
struct Link {
  std::string session_id;
  std::uint32_t turn_index = 0;
  // Declared Presence::optional, unlike the optionals above: an object may omit it, but an array
  // that stops before it is refused, so null must be written in its place.
  std::optional<std::string> finished_at;
  std::vector<std::string> tags;
  bool last = false;
};

// The required member last sits behind a defaulted one, so an array can't make use of the default
// for tags: to reach last, it has to give tags too.
std::expected<Link, Error> read_link(Source& in) {
  static const Record<Link> record("Link", {
      member<&Link::session_id, read_string>("session_id", Presence::required),
      member<&Link::turn_index, read_u32>("turn_index", Presence::required),
      member<&Link::finished_at, read_optional<read_string>>("finished_at", Presence::optional),
      member<&Link::tags, read_list<read_string>>("tags", Presence::defaulted),
      member<&Link::last, read_bool>("last", Presence::required),
  });
  return record.read(in);
}

// Chosen over the Reply version by its argument type, so both kinds of record are compared in the
// same way.
std::string result_of(const std::expected<Link, Error>& link) {
  if (!link) return link.error().text();
  Output out;
  ObjectWriter object(out);
  object.field_string("session_id", link->session_id);
  object.field_u32("turn_index", link->turn_index);
  object.field_opt_string("finished_at", link->finished_at);
  object.field_string_vec("tags", link->tags);
  object.field_bool("last", link->last);
  object.end();
  return out.take();
}

// The length in a refusal is the position of the first element that can't be left off, not the
// number given: ["s",1,null] has three elements, tags at position 3 may be defaulted, last at
// position 4 may not, so it says 4. Repeated names are merged by parse before the record sees
// them, so the last value wins where text would give a duplicate error. Of several missing
// members, the first in the table is named.
TEST(JsonRecordFromValue, FollowsTheSameRulesWithoutPositions) {
  const Case cases[] = {
      {"object without the optional member", R"({"session_id":"s","turn_index":1,"last":true})",
       R"({"session_id":"s","turn_index":1,"finished_at":null,"tags":[],"last":true})"},
      {"repeated name in the text: last value", R"({"session_id":"a","turn_index":1,"last":true,"session_id":"b"})",
       R"({"session_id":"b","turn_index":1,"finished_at":null,"tags":[],"last":true})"},
      {"full array", R"(["s",1,"t",["x"],false])",
       R"({"session_id":"s","turn_index":1,"finished_at":"t","tags":["x"],"last":false})"},
      {"empty array", "[]", "invalid length 0, expected struct Link with 5 elements"},
      {"optional member left off the array", R"(["s",1])", "invalid length 2, expected struct Link with 5 elements"},
      {"array ends at a defaulted member before a required one", R"(["s",1,null])",
       "invalid length 4, expected struct Link with 5 elements"},
      {"array too long", R"(["s",1,null,[],true,0])", "invalid length 6, expected fewer elements in array"},
      {"bad element before the missing one", R"(["s",-1])", "invalid value: integer `-1`, expected u32"},
      {"missing member named first in declaration order", R"({"last":true})", "missing field `session_id`"},
      {"name differing in case is unlisted", R"({"Session_id":"s","turn_index":1,"last":true})",
       "missing field `session_id`"},
      {"defaulted list refuses null", R"({"session_id":"s","turn_index":1,"last":true,"tags":null})",
       "invalid type: null, expected a sequence"},
      {"bad list element", R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"string instead of the record", R"("s")", R"(invalid type: string "s", expected struct Link)"},
      {"null instead of the record", "null", "invalid type: null, expected struct Link"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.input);
    // Ends the test if a row isn't valid JSON, because the next line takes the value out of the
    // result.
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(result_of(from_value(std::move(*value), read_link)), c.expected) << c.name;
  }
}

// Text and value differ on a surplus element. From text the record expects the closing bracket
// after five elements and stops at the sixth, the 0 at column 21; from a value the same array is
// refused by its length, 6. An array that is too short gets the same wording from both, with a
// position added for text.
TEST(JsonRecordFromText, ArrayTooLongIsTrailingCharacters) {
  EXPECT_EQ(result_of(from_text(R"(["s",1,null,[],true,0])", read_link)),
            "trailing characters at line 1 column 21");
  EXPECT_EQ(result_of(from_text(R"(["s",1,null])", read_link)),
            "invalid length 4, expected struct Link with 5 elements at line 1 column 12");
}

}  // namespace
}  // namespace platform::json
