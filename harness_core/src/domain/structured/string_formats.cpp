#include "domain/structured/string_formats.hpp"

#include <re2/re2.h>

namespace tavrin_core::domain::structured {

namespace {

constexpr std::string_view date_part = R"([0-9]+-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01]))";
constexpr std::string_view time_part =
    R"(([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))";

const RE2& date_pattern() {
    static const RE2 pattern{std::string(date_part)};
    return pattern;
}

const RE2& time_pattern() {
    static const RE2 pattern{std::string(time_part)};
    return pattern;
}

const RE2& date_time_pattern() {
    static const RE2 pattern{std::string(date_part) + "[Tt]" + std::string(time_part)};
    return pattern;
}

// Whether day `day` exists in month `month` of some year (February has 29).
bool day_exists(int month, int day) {
    if (month == 2) {
        return day <= 29;
    }
    bool thirty = month == 4 || month == 6 || month == 9 || month == 11;
    return day <= (thirty ? 30 : 31);
}

// Whether `text` is a whole match of a pattern whose first two groups are
// a month and a day that exist together.
bool dated(std::string_view text, const RE2& pattern) {
    int month = 0;
    int day = 0;
    return RE2::FullMatch(text, pattern, &month, &day) &&
           day_exists(month, day);
}

}  // namespace

std::optional<std::string_view> format_violation(std::string_view format, std::string_view text) {
    if (format == "date" && !dated(text, date_pattern())) {
        return "String should be a valid date";
    }
    if (format == "time" && !RE2::FullMatch(text, time_pattern())) {
        return "String should be a valid time";
    }
    if (format == "date-time" && !dated(text, date_time_pattern())) {
        return "String should be a valid date-time";
    }
    return std::nullopt;
}

}  // namespace tavrin_core::domain::structured
