/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole nested
 * objects. Scalar tests append straight to a string; the object tests open writers on an Output,
 * add members, call end() and then read the finished text. Where the bytes alone prove too little,
 * the result is handed back to parse, which shows that it is readable JSON or that two layouts
 * mean the same.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace platform::json {
namespace {

TEST(JsonWriter, FloatsTakeTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows straddle each change of notation: 1e15 is still written out, with ".0" marking it as
  // a float, while 1e16 takes an exponent; at the small end 0.00001 stays decimal and 0.000001
  // becomes "1e-6". JSON has no number for NaN or the infinities, so null stands in.
  const Case cases[] = {
      {7.0, "7.0"},
      {0.5, "0.5"},
      {12.25, "12.25"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e20, "-1e+20"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_f64(out, c.value);
    // Comparing text rather than numbers catches a lost sign on -0.0, which equals 0.0 as a
    // double.
    EXPECT_EQ(out, c.expected) << "value " << c.expected;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The NUL row passes its length, since a string built from a plain literal would stop at "a".
  // Literals are split before "b" because it is a hex digit and would be read as part of the \x
  // escape.
  const Case cases[] = {
      {"tab, line feed, U+0001", "a\tb\nc\x01", R"("a\tb\nc\u0001")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"short escapes", "\b\f\r", R"("\b\f\r")"},
      {"escape and unit separator", "\x1b\x1f", R"("\u001b\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"slash, non-ASCII, DEL unchanged", "/é\x7f", "\"/é\x7f\""},
      {"empty", "", R"("")"},
      // Bytes that are not UTF-8 (a path or output taken as it came) would
      // make text no JSON reader takes back, this one included.
      {"stray byte", "a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence at the end", "\xe2\x82", "\"\xEF\xBF\xBD\""},
      {"surrogate encoded", "\xed\xa0\x80!", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_TRUE(parse(out)) << c.name;
    // Long texts are looked at several bytes at a time: the same bytes at
    // every place in a plain text, across the boundaries of those steps.
    const std::string inner = c.expected.substr(1, c.expected.size() - 2);
    // Sliding the text from offset 0 to 17 while the filler stays 19 bytes in total puts it across
    // every 8- and 16-byte boundary in that range.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'x');
      const std::string tail(19 - before, 'y');
      std::string long_out;
      append_string(long_out, head + c.text + tail);
      EXPECT_EQ(long_out, '"' + head + inner + tail + '"') << c.name << " after " << before << " bytes";
    }
  }
}

// A report-shaped record written through the member writers.
void write_sample(Output& out, bool with_processes) {
  // Nested writers end innermost first, before their parent takes its next member, as they all
  // write to one Output.
  ObjectWriter report(out);
  report.field_u32("schema_version", 14);
  ObjectWriter transcript = report.field_object("transcript");
  transcript.field_array("messages").end();
  transcript.end();
  if (with_processes) {
    ArrayWriter processes = report.field_array("processes");
    ObjectWriter process = processes.element_object();
    process.field_string("role", "agent");
    process.field_u32("pid", 42);
    process.field_opt_string("group", std::nullopt);
    process.end();
    processes.end();
  }
  report.field_null("control");
  report.field_null("supervisor_control");
  report.field_bool("stopped_early", false);
  report.end();
}

TEST(JsonWriter, LaysOutCompactAndPrettyForms) {
  Output compact(Layout::compact);
  write_sample(compact, false);
  EXPECT_EQ(compact.text(),
            R"({"schema_version":14,"transcript":{"messages":[]},"control":null,)"
            R"("supervisor_control":null,"stopped_early":false})");

  // An empty array stays "[]" on its line even here, and no line feed follows the last brace.
  Output pretty(Layout::pretty);
  write_sample(pretty, false);
  EXPECT_EQ(pretty.text(), R"({
  "schema_version": 14,
  "transcript": {
    "messages": []
  },
  "control": null,
  "supervisor_control": null,
  "stopped_early": false
})");
}

TEST(JsonWriter, CompactAndPrettyFormsHoldTheSameValue) {
  Output compact(Layout::compact);
  Output pretty(Layout::pretty);
  write_sample(compact, true);
  write_sample(pretty, true);
  auto a = parse(compact.text());
  auto b = parse(pretty.text());
  // Stops the test before an empty parse result is dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal values would not notice a pretty form without line breaks, so the indentation is checked
  // too: two spaces a level, hence four for the array's element and six for its members.
  EXPECT_NE(pretty.text().find("\n    {\n      \"role\": \"agent\",\n"), std::string::npos)
      << pretty.text();
}

TEST(JsonWriter, ObjectWithoutMembersIsEmptyBracesInBothLayouts) {
  for (Layout layout : {Layout::compact, Layout::pretty}) {
    Output out(layout);
    ObjectWriter usage(out);
    usage.end();
    EXPECT_EQ(out.text(), "{}");
  }
}

TEST(JsonWriter, LabelsAreWrittenInByteOrderOfTheirKeys) {
  Output out;
  ObjectWriter decision(out);
  // Inserted as b, a, C, but the map iterates by byte value: "C" (0x43) comes before "a" (0x61).
  std::map<std::string, std::string> labels;
  labels["b"] = "2";
  labels["a"] = "1";
  labels["C"] = "3";
  decision.field_labels("labels", labels);
  decision.end();
  EXPECT_EQ(out.text(), R"({"labels":{"C":"3","a":"1","b":"2"}})");
}

TEST(JsonWriter, ValuesKeepTheirMemberOrderAndNumberKinds) {
  auto value = parse(R"({"z":1,"a":[-2,2.0,1e300,"t",true,null,{}],"m":{"k":[]}})");
  ASSERT_TRUE(value);
  // Member order survives, z before a, and 2.0 does not collapse to 2. Numbers are written anew
  // rather than copied, which is why 1e300 returns as 1e+300.
  EXPECT_EQ(dump(*value), R"({"z":1,"a":[-2,2.0,1e+300,"t",true,null,{}],"m":{"k":[]}})");
  EXPECT_EQ(dump(*value, Layout::pretty), R"({
  "z": 1,
  "a": [
    -2,
    2.0,
    1e+300,
    "t",
    true,
    null,
    {}
  ],
  "m": {
    "k": []
  }
})");
}

TEST(JsonWriter, WidestIntegersAreWrittenInFull) {
  Output out;
  ObjectWriter event(out);
  event.field_u64("u64", std::numeric_limits<std::uint64_t>::max());
  // All 128 bits set is 2^128 - 1, far beyond what a 64-bit conversion could print.
  event.field_u128("u128", ~static_cast<unsigned __int128>(0));
  // The minimum has no positive counterpart in 32 bits, so negating it first would overflow.
  event.field_i32("i32", std::numeric_limits<std::int32_t>::min());
  // An absent optional keeps its key and is written as null.
  event.field_opt_u64("absent", std::nullopt);
  event.end();
  EXPECT_EQ(out.text(),
            R"({"u64":18446744073709551615,"u128":340282366920938463463374607431768211455,)"
            R"("i32":-2147483648,"absent":null})");
}

}  // namespace
}  // namespace platform::json
