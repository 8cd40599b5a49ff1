/*
 * Reads scratch files in three ways, whole, only if regular, and line by line, and compares the
 * bytes or the exact error text. Failures come back as values carrying a message, so each test
 * checks for a result before looking at either side. The awkward inputs are chosen to break simple
 * readers: content longer than one read, a NUL, a FIFO, an endless device, bytes that are not
 * UTF-8 and a last line without its line feed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fs/read_file.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeFileAndErrors)
{
    const test_support::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    // Larger than one read, with a NUL inside.
    std::string content(20000, 'x');
    // A reader that treated the data as a C string would stop after 10 of the 20000 bytes.
    content[10] = '\0';
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "f", std::ios::binary) << content;

    const auto read = platform::read_file(dir / "f");
    const auto missing = platform::read_file(dir / "absent");
    // Linux lets a folder be opened for reading and fails only the read itself, so errors after a
    // successful open must be reported too.
    const auto directory = platform::read_file(dir);

    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

// Only regular files are read: a FIFO nobody writes to is refused at once
// instead of being waited on, and a device that never ends is not read.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile)
{
    const test_support::ScratchDir dir;
    std::ofstream(dir / "plain", std::ios::binary) << "text\n";
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Links are followed before the type is judged: this one is refused as the device it leads to,
    // while the link to the plain file is read.
    fs::create_symlink("/dev/zero", dir / "zero");

    struct Case {
        std::string name;
        std::string content;  // empty: an error is wanted
        // Empty picks the success branch in the loop below.
        std::string message;
    };
    const Case cases[] = {
        {"plain", "text\n", ""},
        {"link", "text\n", ""},
        {"folder", "", "Is a directory (os error 21)"},
        {"fifo", "", "not a regular file (a FIFO)"},
        {"zero", "", "not a regular file (a character device)"},
        {"absent", "", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = platform::read_regular_file(dir / c.name);
        const auto refusal = platform::not_regular_file(dir / c.name);
        if (c.message.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, c.content);
            EXPECT_FALSE(refusal.has_value());
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, c.message);
            // Looked at without reading: a missing file is for the reader to report.
            EXPECT_EQ(refusal.has_value(), c.name != "absent");
            // For "absent" there is no refusal to look into, though the read did fail.
            if (refusal) {
                EXPECT_EQ(refusal->message, c.message);
            }
        }
    }
}

TEST(ReadRegularFile, TextMustBeUtf8)
{
    const test_support::ScratchDir dir;
    // In UTF-8 the byte E9 opens a three-byte sequence, but the file ends right after it.
    std::ofstream(dir / "latin1", std::ios::binary) << "caf\xE9";
    const auto read = platform::read_regular_text_file(dir / "latin1");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, platform::not_utf8_message);
}

TEST(ReadFile, LineByLineAcrossReadsAndUntilAsked)
{
    test_support::ScratchDir dir;
    // A line longer than one read, empty lines, a carriage return kept, and
    // a last line without a line feed.
    const std::string long_line(100'000, 'y');
    std::ofstream(dir / "f", std::ios::binary) << "a\n\n" << long_line << "\nb\r\nlast";
    using Lines = std::vector<std::pair<std::string, bool>>;

    Lines lines;
    auto read = platform::read_file_lines(dir / "f", [&](std::string_view line, bool ended) {
        // The pair stores a string of its own, so the line outlasts the view passed to the
        // callback.
        lines.emplace_back(line, ended);
        return true;
    });
    ASSERT_TRUE(read);
    // The flag tells whether a line feed closed the line, which is how "last" differs from "b\r".
    EXPECT_EQ(lines, (Lines{{"a", true}, {"", true}, {long_line, true}, {"b\r", true}, {"last", false}}));

    lines.clear();
    ASSERT_TRUE(platform::read_file_lines(dir / "f", [&](std::string_view line, bool ended) {
        lines.emplace_back(line, ended);
        // Returns true at size 1 and false at size 2, so reading stops after the empty line.
        // Stopping early still counts as success.
        return lines.size() < 2;
    }));
    EXPECT_EQ(lines, (Lines{{"a", true}, {"", true}}));

    auto missing = platform::read_file_lines(dir / "absent", [](std::string_view, bool) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto directory = platform::read_file_lines(dir.path(), [](std::string_view, bool) { return true; });
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

}  // namespace
