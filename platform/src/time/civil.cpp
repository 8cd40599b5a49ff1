/*
 * Converts between epoch seconds and calendar dates by integer arithmetic alone. One direction
 * splits off the time of day and hands whole days to civil_from_days; days_from_civil goes back,
 * for the date only. Both count years from March within 400-year eras of 146097 days, and rely on
 * floor_div to put dates before the starting point in the right era.
 */
#include "time/civil.hpp"

namespace platform::time {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    // Division in C++ rounds toward zero, so -1 / 86400 is 0; one less gives -1, the day before
    // the epoch. The divisor must be positive.
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

struct CivilDate {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// Days are counted from 0000-03-01 inside 400-year eras, so that the leap
// day falls at the end of each counted year.
CivilDate civil_from_days(std::int64_t days)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, with mp 0, repeat a pattern of 153 days in five months. Day 0 of
    // the epoch gives era 4, yoe 369 and doy 306, hence mp 10 and day 1: January, whose year is
    // one more than the counted one, 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

CivilDateTime civil_from_epoch_seconds(std::int64_t seconds)
{
    const std::int64_t days = floor_div(seconds, seconds_per_day);
    // The remainder, not `seconds - days * 86400`: that product leaves the
    // range of the type for the earliest representable seconds.
    const std::int64_t rest = seconds % seconds_per_day;
    // For -1 second the remainder -1 becomes 86399, which is 23:59:59 on the day before.
    const std::int64_t of_day = rest < 0 ? rest + seconds_per_day : rest;
    const CivilDate date = civil_from_days(days);
    return {
        date.year,
        date.month,
        date.day,
        static_cast<std::uint32_t>(of_day / 3600),
        static_cast<std::uint32_t>(of_day % 3600 / 60),
        static_cast<std::uint32_t>(of_day % 60),
    };
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day)
{
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace platform::time
