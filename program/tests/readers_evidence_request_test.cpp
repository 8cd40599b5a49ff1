/*
 * Checks how a JSON text becomes an EvidenceToolRequest, down to the exact wording and place of a
 * refusal. Rows of text pass through outcome, which folds the tool that was read, or the error,
 * into one string, so that successes and refusals are compared in the same way.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/readers/evidence_request.hpp"

namespace {

using quorvel::report::EvidenceToolRequest;
using quorvel::report::evidence_tool_request_from_text;

std::string outcome(std::string_view text)
{
    auto request = evidence_tool_request_from_text(text);
    if (!request) {
        return request.error().text();
    }
    // The second arm takes whatever is not git_diff, so a third tool would show up here as
    // git_status until it gets a word of its own.
    return *request == EvidenceToolRequest::git_diff ? "git_diff" : "git_status";
}

// Every refusal names its place in the answer's text.
TEST(EvidenceToolRequestReader, ReadsTheToolFromText)
{
    struct Row {
        const char* name;
        const char* text;
        const char* expected;
    };
    // Columns count from one and give the last character read when the refusal was made. In the
    // row with the tool twice, the first value ends at column 18, the comma is 19 and the second
    // name fills 20 to 25, so the repeat is refused at the name's closing quote, before its value.
    const Row rows[] = {
        {"diff", R"({"tool":"git_diff"})", "git_diff"},
        {"status with spaces", "{ \"tool\" :\n \"git_status\" }", "git_status"},
        {"other members passed over", R"({"why":[1,{"a":null}],"tool":"git_status"})", "git_status"},
        {"array form", R"(["git_diff"])", "git_diff"},
        {"tool twice", R"({"tool":"git_diff","tool":"git_diff"})", "duplicate field `tool` at line 1 column 25"},
        {"unknown tool", R"({"tool":"git_log"})",
         "unknown variant `git_log`, expected `git_status` or `git_diff` at line 1 column 17"},
        // The tag is judged as soon as it is read, before anything after it.
        {"unknown tool, then another", R"({"tool":"git_log","tool":"git_diff"})",
         "unknown variant `git_log`, expected `git_status` or `git_diff` at line 1 column 17"},
        {"tool a number", R"({"tool":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"no tool", R"({"x":1})", "missing field `tool` at line 1 column 7"},
        {"empty array", "[]", "missing field `tool` at line 1 column 2"},
        {"a string", R"("git_diff")",
         "invalid type: string \"git_diff\", expected internally tagged enum EvidenceToolRequest at line 1 column 10"},
        {"trailing characters", R"({"tool":"git_diff"} x)", "trailing characters at line 1 column 21"},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outcome(row.text), row.expected) << row.name;
    }
}

}  // namespace
