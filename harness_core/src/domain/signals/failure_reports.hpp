#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::signals {

// What a harness whose output is JSON reported as a failure on standard
// output, gathered a line at a time: the lines that report a failure
// (`is_failure_report`) and the lines that are not JSON at all, in order. Its
// answers, reasoning and tool calls are left out: an answer that names a
// status code is not that status, and neither is a file a tool read. A
// report followed by a turn that completed (`completes_turn`) was one the
// harness recovered from, such as a retry notice before its answer, and is
// dropped.
class FailureReports {
public:
    // One line that is one JSON value: `line` its text as printed, or empty
    // to have the value written out should it be kept.
    void add_value(const Json& value, std::string_view line = {});

    // One line that is not JSON.
    void add_text_line(std::string_view line);

    // Forgets every line given.
    void clear();

    // Whether a report of a failure still stands.
    bool reports_failure() const { return reports_ != 0; }

    // The lines kept, each with a line feed after it: the standard output
    // a failure kind is looked for in.
    std::string text() const;

    // The lines kept, in order.
    std::span<const std::string> lines() const { return lines_; }

    // Whether line `index` of `lines()` is a report, not a line of text.
    bool is_report(std::size_t index) const { return index < reported_.size() && reported_[index]; }

private:
    std::vector<std::string> lines_;
    std::vector<bool> reported_;
    std::size_t reports_ = 0;
};

// The reports of a whole standard output, read as `parse_json_lines` reads
// it: one document (an array giving its elements), else line by line.
FailureReports failure_reports(std::string_view stdout_text);

}  // namespace tavrin_core::domain::signals
