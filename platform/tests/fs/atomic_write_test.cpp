#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs/atomic_write.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Sets the umask for one test and puts the old one back.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteFileAtomically, ModeOfTheResult)
{
    const UmaskScope umask(022);
    struct Row {
        const char* name;
        std::optional<mode_t> existing;
        std::optional<mode_t> new_file_mode;
        mode_t expected;
    };
    const Row rows[] = {
        {"new file, mode given", std::nullopt, 0600, 0600},
        {"new file, umask applies", std::nullopt, std::nullopt, 0644},
        {"existing file keeps its mode", 0640, 0600, 0640},
        {"existing executable stays executable", 0755, std::nullopt, 0755},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        const auto target = dir / "target";
        if (row.existing) {
            std::ofstream(target) << "old content that is longer than the new";
            ::chmod(target.c_str(), *row.existing);
        }
        const auto written = platform::fs::write_file_atomically(target, "new", row.new_file_mode);
        ASSERT_TRUE(written.has_value()) << row.name << ": " << written.error().message;
        EXPECT_EQ(read_file(target), "new") << row.name;
        EXPECT_EQ(mode_of(target), row.expected) << row.name;
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"}) << row.name;
    }
}

TEST(WriteFileAtomically, FailureLeavesNoTemporary)
{
    ScratchDir dir;
    // A directory in the way makes the final rename fail after the
    // temporary has been written.
    std::filesystem::create_directories(dir / "target" / "inside");
    const auto over_directory = platform::fs::write_file_atomically(dir / "target", "content");
    ASSERT_FALSE(over_directory.has_value());
    EXPECT_EQ(over_directory.error().code, EISDIR);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});

    const auto missing_parent = platform::fs::write_file_atomically(dir / "missing" / "target", "content");
    ASSERT_FALSE(missing_parent.has_value());
    EXPECT_EQ(missing_parent.error().message, "No such file or directory (os error 2)");
}

}  // namespace
