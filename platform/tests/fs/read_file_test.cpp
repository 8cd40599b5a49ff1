#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/read_file.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeFileAndErrors)
{
    const fs::path dir = fs::temp_directory_path() / ("quorvel-read-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Larger than one read, with a NUL inside.
    std::string content(20000, 'x');
    content[10] = '\0';
    std::ofstream(dir / "f", std::ios::binary) << content;

    const auto read = platform::read_file(dir / "f");
    const auto missing = platform::read_file(dir / "absent");
    const auto directory = platform::read_file(dir);
    fs::remove_all(dir);

    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

}  // namespace
