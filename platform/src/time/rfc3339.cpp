/*
 * Writes epoch seconds, milliseconds and day counts as UTC text, and reads such text back. The
 * writers get their fields from civil_from_epoch_seconds and share the append helpers, so digits
 * are padded in one place. The reader is normalize_rfc3339, which checks the fixed positions, then
 * the ranges, the zone and the calendar, and prints the instant again through rfc3339_seconds. The
 * two functions that return std::expected build on it and turn its empty result into an error with
 * a message.
 */
#include "time/rfc3339.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "time/civil.hpp"

namespace platform::time {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Pads to two digits, so 7 gives 07. The value must be below 100, or the first character would run
// past 9.
void append_two(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void append_year(std::string& out, std::int64_t year)
{
    // Years of up to four digits skip the formatter. Outside that range the width of four counts
    // the sign, so -5 gives -005, while 12345 is written in full.
    if (year >= 0 && year <= 9999) {
        const auto y = static_cast<std::uint32_t>(year);
        append_two(out, y / 100);
        append_two(out, y % 100);
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:04}", year);
}

// The compact layout drops the hyphens and colons but keeps the T, as in 20260729T120000.
enum class Layout { extended, compact };

void append_date_time(std::string& out, std::int64_t seconds, Layout layout)
{
    const CivilDateTime t = civil_from_epoch_seconds(seconds);
    const bool extended = layout == Layout::extended;
    append_year(out, t.year);
    if (extended) out.push_back('-');
    append_two(out, t.month);
    if (extended) out.push_back('-');
    append_two(out, t.day);
    out.push_back('T');
    append_two(out, t.hour);
    if (extended) out.push_back(':');
    append_two(out, t.minute);
    if (extended) out.push_back(':');
    append_two(out, t.second);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of the two ASCII digits at `at`, or nullopt.
std::optional<std::uint32_t> two_digits(std::string_view text, std::size_t at)
{
    // Reads two bytes without a bounds check: normalize_rfc3339 first makes sure of 19 bytes, and
    // its last call reads 17 and 18.
    if (!is_digit(text[at]) || !is_digit(text[at + 1])) return std::nullopt;
    return static_cast<std::uint32_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

bool is_utc_zone(std::string_view zone)
{
    // Only spellings of a zero offset are listed. An empty zone matches none of them, so a time
    // without a zone is refused.
    static constexpr std::array<std::string_view, 8> accepted = {
        "Z", "z", "+00", "-00", "+0000", "-0000", "+00:00", "-00:00",
    };
    return std::ranges::find(accepted, zone) != accepted.end();
}

bool is_control(char32_t c)
{
    // Covers the C0 controls, DEL and the C1 controls; the last take two bytes in UTF-8, so the
    // caller must pass decoded scalars, not bytes.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// `text` with every control character replaced by a space, so a refused
// value cannot break the line of the message that quotes it.
std::string blank_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The parameter text does not hide the namespace here, because a name before :: is looked
        // up among namespaces and types only.
        const text::Scalar scalar = text::next_scalar(text, i);
        if (scalar.valid && is_control(scalar.value)) {
            out.push_back(' ');
        } else if (scalar.valid) {
            out.append(text.substr(i, scalar.length));
        } else {
            // Each ill-formed piece becomes U+FFFD, so the result is valid UTF-8 whatever came in.
            out.append("\xEF\xBF\xBD");
        }
        i += scalar.length;
    }
    return out;
}

}  // namespace

std::string rfc3339_seconds(std::int64_t seconds)
{
    std::string out;
    out.reserve(20);
    append_date_time(out, seconds, Layout::extended);
    out.push_back('Z');
    return out;
}

std::string compact_utc_stamp(std::int64_t seconds)
{
    std::string out;
    out.reserve(16);
    append_date_time(out, seconds, Layout::compact);
    out.push_back('Z');
    return out;
}

std::string format_utc_day(std::int64_t days)
{
    std::int64_t seconds = 0;
    // A day count too large for seconds is held at the nearest end of the range, so it gives the
    // earliest or latest day that seconds can express instead of a wrapped one.
    if (__builtin_mul_overflow(days, seconds_per_day, &seconds)) {
        seconds = days < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    }
    const CivilDateTime t = civil_from_epoch_seconds(seconds);
    std::string out;
    out.reserve(10);
    append_year(out, t.year);
    out.push_back('-');
    append_two(out, t.month);
    out.push_back('-');
    append_two(out, t.day);
    return out;
}

std::string format_rfc3339_millis(EpochMillis millis)
{
    constexpr auto largest = static_cast<EpochMillis>(std::numeric_limits<std::int64_t>::max());
    const EpochMillis whole = millis / 1000;
    const auto seconds = static_cast<std::int64_t>(whole > largest ? largest : whole);
    // The fraction is cut, not rounded, and has three digits: 1999 milliseconds end in 01.999Z,
    // and 7 in 00.007Z.
    const auto rest = static_cast<std::uint32_t>(millis % 1000);
    std::string out;
    out.reserve(24);
    append_date_time(out, seconds, Layout::extended);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + rest / 100));
    append_two(out, rest % 100);
    out.push_back('Z');
    return out;
}

std::optional<std::string> normalize_rfc3339(std::string_view text)
{
    // A date, a separator and a time to the second take 19 bytes; this check keeps each fixed
    // index below within the text.
    if (text.size() < 19) return std::nullopt;
    const char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;

    const auto century = two_digits(text, 0);
    const auto year_of_century = two_digits(text, 2);
    const auto month = two_digits(text, 5);
    const auto day = two_digits(text, 8);
    const auto hour = two_digits(text, 11);
    const auto minute = two_digits(text, 14);
    const auto second = two_digits(text, 17);
    if (!century || !year_of_century || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds, at any minute of the day. Day 31 passes for every
    // month here; the calendar check further down settles the rest.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }

    std::size_t zone_start = 19;
    // A fraction needs at least one digit after the point. Its digits are skipped and do not reach
    // the result: 12:00:00.987Z becomes 12:00:00Z.
    if (text.size() > 19 && text[19] == '.') {
        std::size_t end = 20;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end == 20) return std::nullopt;
        zone_start = end;
    }
    if (!is_utc_zone(text.substr(zone_start))) return std::nullopt;

    const std::int64_t year = *century * 100 + *year_of_century;
    const std::int64_t days = days_from_civil(year, *month, *day);
    // Days past the end of a month roll into the next one; such a date does
    // not exist.
    const CivilDateTime midnight = civil_from_epoch_seconds(days * seconds_per_day);
    // Going to a day count and back needs no table of month lengths and respects leap years:
    // 2023-02-29 returns as 2023-03-01 and is refused, while 2024-02-29 returns as itself.
    if (midnight.year != year || midnight.month != *month || midnight.day != *day) {
        return std::nullopt;
    }
    // A leap second is counted as 59, so 23:59:60 stays on its own day instead of becoming
    // midnight of the next.
    const std::int64_t instant =
        days * seconds_per_day + *hour * 3600 + *minute * 60 + std::min<std::uint32_t>(*second, 59);
    return rfc3339_seconds(instant);
}

std::string InvalidInstant::message() const
{
    return fmt::format("must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `{}`", text);
}

std::expected<std::string, InvalidInstant> parse_rfc3339_instant(std::string_view text)
{
    if (auto normalized = normalize_rfc3339(text)) return std::move(*normalized);
    // The error keeps a cleaned copy of the text, so it does not depend on the caller's buffer and
    // message can quote it on one line.
    return std::unexpected(InvalidInstant{blank_controls(text)});
}

std::string_view InvalidMillisInstant::message() const
{
    return "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z";
}

std::expected<std::string, InvalidMillisInstant> validate_rfc3339_millis(std::string_view text)
{
    // The 24 bytes are the 19 of date and time, a point, three digits and Z.
    if (text.size() != 24) return std::unexpected(InvalidMillisInstant{});
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Zero marks a position that must hold a digit; the switch fills in the punctuation of the
        // others.
        char expected = 0;
        switch (i) {
        case 4: case 7: expected = '-'; break;
        case 10: expected = 'T'; break;
        case 13: case 16: expected = ':'; break;
        case 19: expected = '.'; break;
        case 23: expected = 'Z'; break;
        default: break;
        }
        const bool fits = expected != 0 ? text[i] == expected : is_digit(text[i]);
        if (!fits) return std::unexpected(InvalidMillisInstant{});
    }
    // The shape alone would admit month 13 or February 30, so the ranges and the calendar are
    // checked here. The normalized text is discarded because it has lost the milliseconds; the
    // input is returned as written, and a second of 60 stays 60.
    if (!normalize_rfc3339(text)) return std::unexpected(InvalidMillisInstant{});
    return std::string(text);
}

}  // namespace platform::time
