/*
 * Checks UUID text forms, field access and minting through the public interface alone. The text
 * tests start from one known version 7 value: they parse it, read its fields and print it back, so
 * a parser and a printer that disagree show up. The minting tests look at the version and variant
 * bits, then at ordering, first with the real clock and then with a V7Sequence that is handed its
 * times, which makes a stalled or backward clock repeatable.
 */
#include <optional>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "time/rfc3339.hpp"
#include "uuid/uuid.hpp"

namespace {

using platform::uuid::Uuid;
using platform::uuid::V7Sequence;

// Upper case on purpose: parsing has to accept it, while the printed forms below are expected in
// lower case.
constexpr std::string_view example_v7 = "017F22E2-79B0-7CC3-98C4-DC0C0C07398F";

TEST(UuidText, ExampleVersion7RoundTrip)
{
    const auto id = Uuid::parse_hyphenated(example_v7);
    // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
    EXPECT_EQ(id->to_simple_string(), "017f22e279b07cc398c4dc0c0c07398f");
    EXPECT_EQ(id->version(), 7U);
    EXPECT_TRUE(id->is_rfc_variant());
    ASSERT_TRUE(id->unix_millis().has_value());
    // The first 48 bits, 017F22E279B0, are 1645557742000 milliseconds; divided by 1000 that is
    // 1645557742 seconds, the time expected here.
    EXPECT_EQ(platform::time::rfc3339_seconds(static_cast<std::int64_t>(*id->unix_millis() / 1000)),
              "2022-02-22T19:22:22Z");
    EXPECT_EQ(Uuid::parse_hyphenated(id->to_string()), id);
}

// Every accepted row spells the same value, so one expected text serves them all. The simple,
// braced and urn rows tell the two parsers apart: parse takes them and parse_hyphenated refuses
// them.
TEST(UuidText, Forms)
{
    struct Row {
        const char* name;
        std::string_view text;
        bool hyphenated;  // accepted by parse_hyphenated
        bool any;         // accepted by parse
    };
    const Row rows[] = {
        {"lower case", "017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true, true},
        {"mixed case", "017F22e2-79B0-7cc3-98C4-dc0c0c07398F", true, true},
        {"simple", "017f22e279b07cc398c4dc0c0c07398f", false, true},
        {"braced", "{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", false, true},
        {"urn", "urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false, true},
        {"hyphen misplaced", "017f22e27-9b0-7cc3-98c4-dc0c0c07398f", false, false},
        {"non-hex digit", "017f22e2-79b0-7cc3-98c4-dc0c0c07398g", false, false},
        {"one digit short", "017f22e2-79b0-7cc3-98c4-dc0c0c07398", false, false},
        {"one digit long", "017f22e2-79b0-7cc3-98c4-dc0c0c07398f0", false, false},
        {"plus sign where a digit goes", "+17f22e2-79b0-7cc3-98c4-dc0c0c07398f", false, false},
        {"blank around", " 017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false, false},
        {"braces without hyphens", "{017f22e279b07cc398c4dc0c0c07398f}", false, false},
        {"empty", "", false, false},
    };
    for (const auto& row : rows) {
        const auto strict = Uuid::parse_hyphenated(row.text);
        const auto any = Uuid::parse(row.text);
        EXPECT_EQ(strict.has_value(), row.hyphenated) << row.name;
        EXPECT_EQ(any.has_value(), row.any) << row.name;
        if (any) {
            EXPECT_EQ(any->to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f") << row.name;
        }
    }
}

TEST(UuidText, TimestampOnlyForVersion7)
{
    // Same bytes as the example, version nibble changed to 4; then variant broken.
    EXPECT_FALSE(Uuid::parse_hyphenated("017f22e2-79b0-4cc3-98c4-dc0c0c07398f")->unix_millis());
    // The variant sits in the top bits of the fourth group: 9 is binary 1001 and starts with 10,
    // as the RFC variant needs, while c is 1100 and starts with 11.
    EXPECT_FALSE(Uuid::parse_hyphenated("017f22e2-79b0-7cc3-c8c4-dc0c0c07398f")->unix_millis());
    EXPECT_EQ(Uuid().version(), 0U);
}

TEST(UuidMint, VersionAndVariantBits)
{
    const Uuid v4 = Uuid::new_v4();
    EXPECT_EQ(v4.version(), 4U);
    EXPECT_TRUE(v4.is_rfc_variant());
    EXPECT_NE(v4, Uuid::new_v4());

    const Uuid v7 = Uuid::new_v7();
    EXPECT_EQ(v7.version(), 7U);
    EXPECT_TRUE(v7.is_rfc_variant());
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(v7.to_string()[14], '7');
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The id carries the wall clock (to the day, so that the check cannot race).
    EXPECT_EQ(*v7.unix_millis() / 86'400'000, now_ms / 86'400'000);
}

TEST(UuidMint, Version7IdsSortInMintingOrder)
{
    Uuid previous = Uuid::new_v7();
    for (int i = 0; i < 5000; ++i) {
        const Uuid next = Uuid::new_v7();
        ASSERT_LT(previous, next) << previous.to_string() << " then " << next.to_string();
        // The text must sort as the value does. Fixed-width lower-case hex allows this, since the
        // digits come before a to f in ASCII and the hyphens stand at fixed places.
        ASSERT_LT(previous.to_string(), next.to_string());
        previous = next;
    }
}

TEST(UuidMint, SequenceStaysOrderedWhenTheClockStallsOrStepsBack)
{
    V7Sequence sequence;
    const std::uint64_t start = 1'645'557'742'000;
    Uuid previous = sequence.next(start);
    // Far more ids than one millisecond's counter holds, then a clock that
    // steps back: every id must still sort after the one before it.
    for (int i = 0; i < 5000; ++i) {
        // The first 4000 ids are asked for at one and the same millisecond, the last 1000 at a
        // time 60 seconds earlier. Their timestamps may run ahead of start but never fall below
        // it.
        const Uuid next = sequence.next(i < 4000 ? start : start - 60'000);
        ASSERT_LT(previous, next) << "id " << i;
        EXPECT_GE(*next.unix_millis(), start) << "id " << i;
        previous = next;
    }
    // Once the clock is ahead again its time must be taken exactly, which also means that the 5000
    // ids before may not have pushed the sequence 10 seconds or more ahead.
    const Uuid later = sequence.next(start + 10'000);
    EXPECT_EQ(*later.unix_millis(), start + 10'000);
    EXPECT_LT(previous, later);
}

}  // namespace
