/*
 * Checks reading environment variables as text and as raw bytes, noticing changes to the
 * environment, and telling valid UTF-8 from malformed bytes. The environment tests alter the real
 * process environment, under names of their own.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "os/env.hpp"
#include "text/utf8.hpp"

using platform::env::VarError;

TEST(EnvVar, TextUnsetAndNotUnicode)
{
    ::setenv("QUORVEL_TEST_ENV_TEXT", "caf\xC3\xA9", 1);
    ::setenv("QUORVEL_TEST_ENV_BYTES", "caf\xE9", 1);
    ::unsetenv("QUORVEL_TEST_ENV_UNSET");

    EXPECT_EQ(platform::env::var("QUORVEL_TEST_ENV_TEXT").value(), "caf\xC3\xA9");
    // 0xE9 opens a three-byte sequence that never continues, so the text read fails while `var_os`
    // still returns the bytes.
    EXPECT_EQ(platform::env::var("QUORVEL_TEST_ENV_BYTES").error(), VarError::not_unicode);
    EXPECT_EQ(platform::env::var_os("QUORVEL_TEST_ENV_BYTES").value(), "caf\xE9");
    EXPECT_EQ(platform::env::var("QUORVEL_TEST_ENV_UNSET").error(), VarError::not_present);
}

TEST(EnvVar, AChangeWatchSeesEveryChangeAndOnlyThose)
{
    platform::env::ChangeWatch watch;
    // The first look reports a change by itself; taking it here lets the steps below start from a
    // settled state.
    EXPECT_TRUE(watch.changed()) << "the first look";
    EXPECT_FALSE(watch.changed()) << "nothing changed";
    struct Step {
        const char* name;
        void (*change)();
    };
    // Order matters: the third step returns to a value seen earlier, which must still count as a
    // change from the second.
    const Step steps[] = {
        {"a variable added", [] { ::setenv("QUORVEL_TEST_ENV_WATCHED", "one", 1); }},
        {"its value replaced", [] { ::setenv("QUORVEL_TEST_ENV_WATCHED", "two", 1); }},
        {"its first value set again", [] { ::setenv("QUORVEL_TEST_ENV_WATCHED", "one", 1); }},
        {"the variable removed", [] { ::unsetenv("QUORVEL_TEST_ENV_WATCHED"); }},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_TRUE(watch.changed()) << step.name;
        EXPECT_FALSE(watch.changed()) << step.name << ", looked at twice";
    }
}

TEST(Utf8, Validity)
{
    struct Row {
        const char* name;
        std::string_view bytes;
        bool valid;
    };
    // The refused rows include "/" spelled in two and three bytes, U+D800 (ED A0 80) and U+110000
    // (F4 90 80 80), one past the last code point.
    const Row rows[] = {
        {"ascii", "plain", true},
        {"two-byte", "\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated", "\xE2\x82", false},
        {"lone continuation", "\x80", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::text::is_valid_utf8(row.bytes), row.valid) << row.name;
    }
}
