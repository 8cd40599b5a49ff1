#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace mirror_test {

// Parses `text` and reads the value with `read`: the record, or the refusal's
// message. Text that is not JSON fails the test: the tables hold JSON only.
template <class T>
std::expected<T, std::string> read_text(std::string_view text, platform::json::Reader<T> read)
{
    auto value = platform::json::parse(text);
    if (!value) {
        ADD_FAILURE() << "not JSON: " << text << " (" << value.error().text() << ")";
        return std::unexpected("<not JSON>");
    }
    auto record = platform::json::from_value(std::move(*value), read);
    if (!record) {
        return std::unexpected(record.error().text());
    }
    return std::move(*record);
}

// "ok" when `text` reads, else the refusal's message.
template <class T>
std::string outcome(std::string_view text, platform::json::Reader<T> read)
{
    auto record = read_text(text, read);
    return record ? std::string("ok") : record.error();
}

// A table row: what is read and what must come of it ("ok" or a message).
struct Case {
    std::string name;
    std::string json;
    std::string expected;
};

// Runs every row through `read`, naming the row on failure.
template <class T>
void expect_outcomes(const std::vector<Case>& cases, platform::json::Reader<T> read)
{
    for (const auto& row : cases) {
        EXPECT_EQ(outcome(row.json, read), row.expected) << row.name << ": " << row.json;
    }
}

inline std::string fixture(std::string_view name)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/mirror/" + std::string(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace mirror_test
