#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::time {

// Milliseconds since 1970-01-01T00:00:00Z. Wide so that any count a harness
// reports can be written; callers pass 0 for a clock before 1970.
using EpochMillis = unsigned __int128;

// `YYYY-MM-DDTHH:MM:SSZ` for `seconds` since the epoch (negative before it).
// The year is zero-filled to four characters, a minus sign counting among
// them (year -1 is `-001`).
std::string rfc3339_seconds(std::int64_t seconds);

// `YYYYMMDDTHHMMSSZ` for `seconds` since the epoch.
std::string compact_utc_stamp(std::int64_t seconds);

// `YYYY-MM-DD` for `days` since 1970-01-01.
std::string format_utc_day(std::int64_t days);

// `YYYY-MM-DDTHH:MM:SS.mmmZ` for `millis` since the epoch; whole seconds
// beyond the signed 64-bit range are held at its largest value.
std::string format_rfc3339_millis(EpochMillis millis);

// The instant `text` names, as `rfc3339_seconds` text (fraction cut off, a
// leap second 60 read as 59); nullopt unless `text` is an RFC 3339
// date-time in UTC (`Z`, `z` or a zero offset) naming a date that exists.
std::optional<std::string> normalize_rfc3339(std::string_view text);

// A text refused as an instant, with its control characters blanked (and
// bytes that are not UTF-8 shown as U+FFFD).
struct InvalidInstant {
    std::string text;

    // "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `{text}`"
    std::string message() const;
};

// `text` normalized as `normalize_rfc3339` does; fails with the refused text.
std::expected<std::string, InvalidInstant> parse_rfc3339_instant(std::string_view text);

// A text refused as a millisecond instant.
struct InvalidMillisInstant {
    // "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"
    std::string_view message() const;
};

// A copy of `text` when it is exactly `YYYY-MM-DDTHH:MM:SS.mmmZ` (upper-case
// `T` and `Z`) naming a real instant; fails otherwise.
std::expected<std::string, InvalidMillisInstant> validate_rfc3339_millis(std::string_view text);

}  // namespace platform::time
