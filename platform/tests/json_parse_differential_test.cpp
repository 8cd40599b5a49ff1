/*
 * Compares parse with nlohmann's parser as the reference. Generated well-formed texts must give
 * equal values and survive being written and read again, and a damaged document must be accepted
 * or refused just as the reference does. Numbers too large or too small for a double are checked
 * by hand-written cases instead. The generator is seeded with a constant, so a failing text can be
 * produced again.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace platform::json {
namespace {

// Generates well-formed JSON texts that stress the byte scanner: runs of
// plain text of every length around the 8-byte block, escapes, multi-byte
// characters at block edges, numbers of every form and nested containers.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : state_(seed) {}

  std::string value(int depth) {
    // Below depth 4 the choice shrinks to cases 0 to 3, which are all scalars, so the recursion
    // ends: containers open at depths 0 to 4 and the values at depth 5 hold nothing further.
    switch (pick(depth > 4 ? 4 : 6)) {
      case 0: return string();
      case 1: return number();
      case 2: return pick(2) == 0 ? "true" : "null";
      case 3: return string();
      case 4: {
        std::string text = "[";
        int count = pick(5);
        // The operands of + may be evaluated in either order, and these calls share state_, so
        // another compiler can produce other texts from the same seed.
        for (int i = 0; i < count; ++i) text += (i ? "," : "") + space() + value(depth + 1) + space();
        return text + "]";
      }
      default: {
        std::string text = "{";
        int count = pick(5);
        for (int i = 0; i < count; ++i) {
          // Names come from the same generator as values and may repeat, for instance as two empty
          // strings, so repeated members are compared as well.
          text += (i ? "," : "") + space() + string() + space() + ":" + value(depth + 1);
        }
        return text + "}";
      }
    }
  }

 private:
  // A linear congruential step modulo 2^64. Its low bits repeat quickly, so the result is taken
  // from the top 31. It lies in 0 to n - 1, and n must be above zero.
  int pick(int n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state_ >> 33) % static_cast<std::uint64_t>(n));
  }

  std::string space() {
    static const char* const spaces[] = {"", "", " ", "\n\t", "\r\n  "};
    return spaces[pick(5)];
  }

  std::string string() {
    // The plain runs are 1, 7 and 15 bytes long, so joining them moves later pieces across the
    // 8-byte edges. A surrogate pair is one piece and is never split. The count passed to pick
    // below must follow this table's size.
    static const char* const pieces[] = {
        "a", "bcdefgh", "ijklmnopqrstuvw", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00",
        "\\u0000", "\\u001f", "é", "€", "😀", "\x7f", " ", "'", "\\t\\b\\f\\r"};
    std::string text = "\"";
    int count = pick(12);
    for (int i = 0; i < count; ++i) text += pieces[pick(18)];
    return text + "\"";
  }

  std::string number() {
    // Includes the largest unsigned and the smallest signed 64-bit integers, and 10^20, which fits
    // neither type. The count passed to pick must match here too.
    static const char* const numbers[] = {
        "0", "-1", "7", "18446744073709551615", "-9223372036854775808", "123456789012", "1.5",
        "-0.25", "1e10", "2.5E-3", "1e-300", "6.02214076e23", "100000000000000000000", "3.141592653589793"};
    return numbers[pick(14)];
  }

  std::uint64_t state_;
};

TEST(JsonParse, AgreesWithAReferenceParserOnGeneratedTexts) {
  TextGenerator generator(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text = generator.value(0);
    auto ours = parse(text);
    ASSERT_TRUE(ours) << text << "\n" << ours.error().text();
    auto reference = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(*ours, reference) << text;
    // What we write reads back to the same value.
    auto again = parse(dump(*ours, i % 2 == 0 ? Layout::compact : Layout::pretty));
    ASSERT_TRUE(again) << text;
    ASSERT_EQ(*again, *ours) << text;
  }
}

TEST(JsonParse, MutatedTextsAreRefusedExactlyWhenTheReferenceRefusesThem) {
  const std::string document =
      R"( {"a" : "x\"\\\u00e9\ud83d\ude00 é€😀", "b":[1,-2,3.5e-3,true,false,null,{"k":"v","k":[]}],)"
      R"( "zz":[[{"q":[1]}]], "c":[0,18446744073709551615]} )";
  const char substitutes[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', '-', 'e', '.',
                              'n', 't', 'u', ' ', '\x01', '\xff', '\xc3', '\xe2', '\xf0', 'x'};
  // The length up to and including the last closing brace. A shorter prefix leaves the object open
  // and must fail; from here on just the trailing space is missing, and the text is valid.
  const std::size_t complete = document.rfind('}') + 1;
  for (std::size_t length = 0; length < complete; ++length) {
    EXPECT_FALSE(parse(document.substr(0, length))) << "prefix of " << length << " bytes";
  }
  // At each position a byte is once overwritten and once pushed aside. ff never occurs in UTF-8,
  // while c3, e2 and f0 start sequences of two, three and four bytes that the next byte may not
  // continue. A substitute equal to the byte it replaces leaves a valid document.
  for (std::size_t i = 0; i < document.size(); ++i) {
    for (char substitute : substitutes) {
      std::string replaced = document;
      replaced[i] = substitute;
      std::string inserted = document;
      inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), substitute);
      for (const std::string& text : {replaced, inserted}) {
        EXPECT_EQ(parse(text).has_value(), nlohmann::ordered_json::accept(text)) << text;
      }
    }
  }
}

TEST(JsonParse, HugeNumbersAreFloatsOrOutOfRange) {
  // 400 nines are about 1e400, beyond the largest double, near 1.8e308.
  auto long_integer = parse(std::string(400, '9'));
  ASSERT_FALSE(long_integer);
  EXPECT_EQ(long_integer.error().message(), "number out of range");

  auto many_digits = parse("1" + std::string(300, '0'));
  ASSERT_TRUE(many_digits);
  // The 301 digits do not fit a 64-bit integer, yet the value must round to the same double as the
  // literal 1e300.
  EXPECT_EQ(many_digits->get<double>(), 1e300);

  auto tiny = parse("0." + std::string(1'000'000, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);

  auto huge = parse("1" + std::string(1'000'000, '0'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "number out of range");

  // The exponent itself overflows 64 bits, so it must not wrap. Its sign decides the outcome: out
  // of range when positive, zero when negative.
  auto huge_exponent = parse("1e99999999999999999999");
  ASSERT_FALSE(huge_exponent);
  EXPECT_EQ(huge_exponent.error().message(), "number out of range");
  EXPECT_EQ(parse("1e-99999999999999999999")->get<double>(), 0.0);
}

}  // namespace
}  // namespace platform::json
