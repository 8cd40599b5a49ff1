#pragma once

#include <cstdint>

namespace platform::time {

// A proleptic Gregorian date and time of day in UTC (year 0 exists and is a
// leap year; no leap seconds).
struct CivilDateTime {
    std::int64_t year;
    std::uint32_t month;   // 1-12
    std::uint32_t day;     // 1-31
    std::uint32_t hour;    // 0-23
    std::uint32_t minute;  // 0-59
    std::uint32_t second;  // 0-59

    bool operator==(const CivilDateTime&) const = default;
};

// The UTC date and time of `seconds` since 1970-01-01T00:00:00Z; negative
// counts fall before it. Never fails.
CivilDateTime civil_from_epoch_seconds(std::int64_t seconds);

// The count of days from 1970-01-01 to the given date. Month and day may lie
// outside the calendar: 2026-02-30 counts as 2026-03-02. Years must stay
// within about ±10^13 so that the count fits.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

}  // namespace platform::time
