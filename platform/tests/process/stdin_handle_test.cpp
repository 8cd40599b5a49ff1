/*
 * Runs /bin/cat as a child and talks to it through the input handle taken from it. Lines written
 * to that handle come back through read_line, and closing the handle lets the child end. The
 * handle can be taken once, and not after close_stdin.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "os/unique_fd.hpp"
#include "process/child.hpp"

using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Clock;
using platform::process::Command;
using platform::process::LineStatus;
using platform::process::Stream;

namespace {

TEST(ChildStdinHandle, ATakenInputIsWrittenALineAtATimeAndEndsWithItsClose)
{
    auto child = Child::spawn(Command{.program = "/bin/cat"});
    ASSERT_TRUE(child);
    auto input = child->take_stdin();
    ASSERT_TRUE(input);
    EXPECT_FALSE(child->take_stdin());
    EXPECT_TRUE(child->wait_stdin(Clock::now()));

    // Each answer is read before the next line goes in: a conversation.
    for (const std::string line : {"first\n", "second\n"}) {
        ASSERT_TRUE(platform::write_all(input->get(), line));
        const auto read = child->read_line(Stream::out, Clock::now() + 20s);
        ASSERT_EQ(read.status, LineStatus::line);
        EXPECT_EQ(read.line.bytes, line);
    }
    // cat exits at end of input, so the handle must be closed before the wait, which would
    // otherwise run out its 20 seconds.
    input->reset();
    auto exit = child->wait_until(Clock::now() + 20s);
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->code, 0);
}

TEST(ChildStdinHandle, NothingToTakeOnceTheInputWasClosed)
{
    auto child = Child::spawn(Command{.program = "/bin/cat"});
    ASSERT_TRUE(child);
    child->close_stdin();
    EXPECT_FALSE(child->take_stdin());
}

}  // namespace
