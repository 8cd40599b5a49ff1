/*
 * Sifts a harness's standard output down to its failure reports and its non-JSON lines. The text
 * is tried as one JSON document first and then line by line, and each value or line is fed in
 * order to a collector. Two parallel lists hold the kept lines and whether each is a report, and a
 * counter matches the number of reports, so the three must change together.
 */
#include "domain/signals/failure_reports.hpp"

#include "domain/events/json_text.hpp"
#include "domain/signals/failure_signals.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::signals {

void FailureReports::add_value(const Json& value, std::string_view line)
{
    // Tested first, so a value that completes a turn is never itself kept as a report.
    if (completes_turn(value)) {
        // The turn went on past what was reported before it.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!reported_[i]) {
                lines_[kept] = std::move(lines_[i]);
                reported_[kept] = false;
                ++kept;
            }
        }
        lines_.resize(kept);
        reported_.resize(kept);
        reports_ = 0;
        return;
    }
    if (!is_failure_report(value)) {
        return;
    }
    // Array elements arrive without their printed text, so they are written out again here.
    lines_.push_back(line.empty() ? platform::json::dump(value) : std::string(line));
    reported_.push_back(true);
    ++reports_;
}

void FailureReports::add_text_line(std::string_view line)
{
    lines_.emplace_back(line);
    reported_.push_back(false);
}

void FailureReports::clear()
{
    lines_.clear();
    reported_.clear();
    reports_ = 0;
}

std::string FailureReports::text() const
{
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += '\n';
    }
    return text;
}

FailureReports failure_reports(std::string_view stdout_text)
{
    FailureReports reports;
    if (platform::text::is_blank(stdout_text)) {
        return reports;
    }
    // A document spread over several lines has to be tried whole, since its separate lines would
    // mostly fail to parse and be kept as plain text.
    if (auto whole = events::parse_trimmed_json(stdout_text)) {
        if (whole->is_array()) {
            for (const Json& element : *whole) {
                reports.add_value(element);
            }
        } else {
            reports.add_value(*whole, platform::text::trim_white_space(stdout_text));
        }
        return reports;
    }
    for (std::string_view line : events::split_lines(stdout_text)) {
        const std::string_view trimmed = platform::text::trim_white_space(line);
        if (trimmed.empty()) {
            continue;
        }
        if (auto value = events::parse_json_text(trimmed)) {
            reports.add_value(*value, trimmed);
        } else {
            reports.add_text_line(trimmed);
        }
    }
    return reports;
}

}  // namespace tavrin_core::domain::signals
