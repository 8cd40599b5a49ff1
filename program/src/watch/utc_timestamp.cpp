/*
 * Converts a UTC timestamp into milliseconds since 1970. The text is cut at the "T", the dashes
 * and the colons, each piece is read as a strict integer, and the date becomes a day count to
 * which the time of day is added. All arithmetic on the parsed values that could overflow runs
 * through a checked integer type, so a bad piece or an overflow at any step ends in an absent
 * result.
 */
#include "watch/utc_timestamp.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace quorvel::watch {
namespace {

// These three return true on overflow, in which case `out` holds a wrapped value that must not be
// used.
bool add(std::int64_t x, std::int64_t y, std::int64_t* out) { return __builtin_add_overflow(x, y, out); }
bool subtract(std::int64_t x, std::int64_t y, std::int64_t* out) { return __builtin_sub_overflow(x, y, out); }
bool multiply(std::int64_t x, std::int64_t y, std::int64_t* out) { return __builtin_mul_overflow(x, y, out); }

// An integer whose every step is checked: an overflow anywhere makes the
// result absent rather than a wrapped instant that would show a nonsense
// duration.
class Checked {
public:
    // Both constructors are implicit, so plain and optional integers can be passed straight into a
    // calculation.
    Checked(std::int64_t value) : value_(value) {}
    Checked(std::optional<std::int64_t> value) : value_(value) {}

    std::optional<std::int64_t> value() const { return value_; }

    friend Checked operator+(Checked a, Checked b) { return a.apply(b, add); }
    friend Checked operator-(Checked a, Checked b) { return a.apply(b, subtract); }
    friend Checked operator*(Checked a, Checked b) { return a.apply(b, multiply); }
    // Truncating division; the divisors here are positive constants.
    friend Checked operator/(Checked a, std::int64_t divisor)
    {
        // With a positive divisor, neither division by zero nor the overflow of the smallest value
        // divided by -1 can occur.
        return a.value_ ? Checked(*a.value_ / divisor) : a;
    }

private:
    Checked apply(Checked other, bool (*op)(std::int64_t, std::int64_t, std::int64_t*)) const
    {
        std::int64_t out = 0;
        // `op` runs only when both operands are present, so absence carries through a whole chain
        // of operations.
        if (!value_ || !other.value_ || op(*value_, *other.value_, &out)) {
            return Checked(std::nullopt);
        }
        return Checked(out);
    }

    std::optional<std::int64_t> value_;
};

// Empty pieces are kept, so the result has at least one element and "1::2" gives "1", "" and "2".
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

// A decimal integer with an optional leading "+" or "-".
std::optional<std::int64_t> integer(std::string_view text)
{
    // from_chars accepts a leading minus but not a plus, so the plus is removed here. The check
    // after it rejects "+-5", which would otherwise read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the end to be reached rejects trailing characters, as in "12a"; a number beyond 64
    // bits comes back as an error.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The run writes exactly three digits; a longer fraction is cut to
// milliseconds and a shorter one is read as the leading digits.
std::optional<std::int64_t> fraction_millis(std::string_view digits)
{
    // The whole fraction is checked before it is cut, so "123x" is rejected, and so is a sign.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::string padded(digits.substr(0, 3));
    // Zeros go on the right: "5" becomes "500", while "1239" was already cut to "123".
    padded.resize(3, '0');
    return integer(padded);
}

// Days from 1970-01-01 to the proleptic Gregorian date, months taken as
// given (a thirteenth month runs into the next year).
Checked days_from_civil(Checked year, std::int64_t month, Checked day)
{
    // Years are counted from March, which puts the leap day at the very end, so January and
    // February belong to the year before.
    const Checked y = year - Checked(month <= 2 ? 1 : 0);
    const std::optional<std::int64_t> yv = y.value();
    if (!yv) {
        return y;
    }
    // Division truncates toward zero, so negative years are shifted to round down. January of year
    // 0 has y = -1, giving era -1 and year_of_era 399.
    const Checked era = (*yv >= 0 ? y : y - Checked(399)) / 400;
    const Checked year_of_era = y - era * Checked(400);
    const Checked shifted_month = month > 2 ? Checked(month) - Checked(3) : Checked(month) + Checked(9);
    const Checked day_of_year = (Checked(153) * shifted_month + Checked(2)) / 5 + day - Checked(1);
    const Checked day_of_era =
        year_of_era * Checked(365) + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01, y is 1969, era 4, year_of_era 369 and day_of_year 306. That makes day_of_era
    // 135080, and 584388 + 135080 - 719468 = 0.
    return era * Checked(146097) + day_of_era - Checked(719468);
}

}  // namespace

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text)
{
    if (!text.ends_with('Z')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    const auto at = text.find('T');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto date = split(text.substr(0, at), '-');
    const auto time = split(text.substr(at + 1), ':');
    if (date.size() < 3 || time.size() < 3) {
        return std::nullopt;
    }
    std::string_view seconds_text = time[2];
    // Stays zero when the seconds have no fraction; "12." does have one, an empty one, and is
    // rejected.
    std::optional<std::int64_t> millis = 0;
    if (const auto dot = seconds_text.find('.'); dot != std::string_view::npos) {
        millis = fraction_millis(seconds_text.substr(dot + 1));
        seconds_text = seconds_text.substr(0, dot);
    }
    const auto year = integer(date[0]);
    const auto month = integer(date[1]);
    const auto day = integer(date[2]);
    const auto hours = integer(time[0]);
    const auto minutes = integer(time[1]);
    const auto seconds = integer(seconds_text);
    if (!year || !month || !day || !hours || !minutes || !seconds || !millis) {
        return std::nullopt;
    }
    const Checked days = days_from_civil(*year, *month, *day);
    const Checked total_seconds =
        ((days * Checked(24) + Checked(*hours)) * Checked(60) + Checked(*minutes)) * Checked(60) + Checked(*seconds);
    // For "1970-01-02T00:00:01.5Z" this is 86401 * 1000 + 500 = 86401500.
    return (total_seconds * Checked(1000) + Checked(*millis)).value();
}

}  // namespace quorvel::watch
