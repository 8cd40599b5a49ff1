/*
 * Feeds pieces of bytes with chosen arrival times to a StreamOutput and compares the lines, stamps
 * and text it gives back. Bytes go in through append, and close ends the stream and turns an
 * unfinished tail into a last line. The times are offsets from one start, so nothing here sleeps
 * or depends on how fast the test runs.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process/stream_output.hpp"

using namespace std::chrono_literals;
using platform::process::Clock;
using platform::process::StreamOutput;

namespace {

// A line as the output hands it out: its bytes and its stamp, as an offset
// from the test's start.
using Stamped = std::pair<std::string, Clock::duration>;

std::vector<Stamped> stamped_lines(const StreamOutput& output, Clock::time_point start)
{
    std::vector<Stamped> lines;
    for (const auto& line : output.lines()) {
        lines.emplace_back(std::string(line.bytes), line.at - start);
    }
    return lines;
}

TEST(StreamOutput, LinesAreCutAtLineFeedsAndStampedWhenTheirFeedArrived)
{
    const auto start = Clock::now();
    struct Piece {
        std::string bytes;
        Clock::duration at;
    };
    struct Row {
        const char* name;
        std::vector<Piece> pieces;
        Clock::duration closed_at;
        std::vector<Stamped> lines;
    };
    // The last row shows how stamps are shared: b comes 500 us after a and keeps a's time, while c
    // comes 1500 us after a and gets its own.
    const Row rows[] = {
        {"nothing", {}, 9s, {}},
        {"one piece, several lines", {{"a\nb\r\n", 1s}}, 9s, {{"a\n", 1s}, {"b\r\n", 1s}}},
        {"a line across pieces takes its feed's time",
         {{"par", 1s}, {"tial\nnext", 2s}, {"\n", 3s}},
         9s,
         {{"partial\n", 2s}, {"next\n", 3s}}},
        {"the bytes after the last feed are a line once closed",
         {{"done\ntail", 1s}},
         9s,
         {{"done\n", 1s}, {"tail", 9s}}},
        {"blank lines", {{"\n\n", 1s}, {"\n", 2s}}, 9s, {{"\n", 1s}, {"\n", 1s}, {"\n", 2s}}},
        {"lines within a millisecond share the first stamp",
         {{"a\n", 1s}, {"b\n", 1s + 500us}, {"c\n", 1s + 1500us}},
         9s,
         {{"a\n", 1s}, {"b\n", 1s}, {"c\n", 1s + 1500us}}},
    };
    for (const Row& row : rows) {
        StreamOutput output;
        std::string text;
        for (const Piece& piece : row.pieces) {
            output.append(piece.bytes, start + piece.at);
            text += piece.bytes;
        }
        output.close(start + row.closed_at);
        EXPECT_EQ(stamped_lines(output, start), row.lines) << row.name;
        EXPECT_EQ(output.text(), text) << row.name;
        // After the close the tail counts as complete too, so for "done\ntail" the complete size
        // is all 9 bytes and not the 5 up to the feed.
        EXPECT_EQ(output.complete_size(), text.size()) << row.name;
    }
}

TEST(StreamOutput, AnOpenStreamHandsOutOnlyCompleteLines)
{
    const auto start = Clock::now();
    StreamOutput output;
    output.append("first\nsec", start);
    // Offsets count bytes: "first\n" fills 0 to 5, so the next line begins at 6.
    EXPECT_EQ(output.complete_size(), 6U);
    ASSERT_TRUE(output.line_at(0));
    EXPECT_EQ(output.line_at(0)->bytes, "first\n");
    EXPECT_FALSE(output.line_at(6)) << "the second line has not ended";
    EXPECT_EQ(stamped_lines(output, start), (std::vector<Stamped>{{"first\n", 0s}}));

    output.close(start + 1s);
    ASSERT_TRUE(output.line_at(6));
    EXPECT_EQ(output.line_at(6)->bytes, "sec");
    // Offset 9 is the end of the text, 6 plus the 3 bytes of "sec", and no line begins there.
    EXPECT_FALSE(output.line_at(9));
}

TEST(StreamOutput, TakingTheTextOrDiscardingLeavesNothing)
{
    StreamOutput output;
    output.append("kept\n", Clock::now());
    // The copy has to be made before the text is moved out, or the discard below would have
    // nothing to drop.
    StreamOutput copy = output;
    EXPECT_EQ(std::move(output).take_text(), "kept\n");

    copy.discard();
    EXPECT_TRUE(copy.closed());
    EXPECT_EQ(copy.text(), "");
    EXPECT_EQ(copy.lines().begin(), copy.lines().end());
}

}  // namespace
