#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "fs/atomic_write.hpp"
#include "fs/walk.hpp"
#include "process/wind_down.hpp"
#include "text/utf8.hpp"
#include "file_bytes.hpp"
#include "scratch_dir.hpp"
#include "walk_hook.hpp"

using test_support::read_bytes;
using test_support::ScratchDir;
namespace {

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

// The folder `path` held open, as writers reach their files.
platform::fs::OpenDir held(const std::filesystem::path& path)
{
    // A folder that cannot be opened fails the test where it is asked for.
    return platform::fs::open_walked_folder(path, platform::fs::Missing::end, platform::fs::AtEnd::judge).value();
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
        const auto written = platform::fs::write_file_atomically(held(dir.path()), "target", "new", row.new_file_mode);
        ASSERT_TRUE(written.has_value()) << row.name << ": " << written.error().message;
        EXPECT_EQ(read_bytes(target), "new") << row.name;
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
    const auto over_directory = platform::fs::write_file_atomically(held(dir.path()), "target", "content");
    ASSERT_FALSE(over_directory.has_value());
    EXPECT_EQ(over_directory.error().code, EISDIR);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});

    // A folder removed while held takes no file.
    std::filesystem::create_directory(dir / "missing");
    const auto gone = held(dir / "missing");
    std::filesystem::remove(dir / "missing");
    const auto missing_parent = platform::fs::write_file_atomically(gone, "target", "content");
    ASSERT_FALSE(missing_parent.has_value());
    EXPECT_EQ(missing_parent.error().message, "No such file or directory (os error 2)");
}

// The temporary's name adds the writer's process id, a counter and random
// bits to the target's: a target whose name leaves no room for them gets a
// temporary beside it whose name is cut short, never inside a character,
// and still carries them. The target is written, and nothing stays beside
// it.
TEST(WriteFileAtomically, ANameWithNoRoomForItsTemporaryIsWritten)
{
    constexpr std::size_t longest_name = 255;
    std::string accented;
    for (int i = 0; i < 127; ++i) {
        accented += "\u00e9";  // 254 bytes, two a character
    }
    struct Row {
        const char* name;
        std::string target;
        bool whole;  // the temporary holds the whole name
    };
    const Row rows[] = {
        {"a short name", "report.json", true},
        {"240 bytes", std::string(235, 'r') + ".json", false},
        {"255 bytes", std::string(250, 'r') + ".json", false},
        {"two bytes a character", accented, false},
    };
    const std::string writer = "." + std::to_string(::getpid()) + ".";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        std::string temporary;
        const test_support::ScopedWalkHook hook([&](platform::fs::WalkStep step, const std::filesystem::path& path) {
            if (step == platform::fs::WalkStep::temporary_written) {
                temporary = path.filename().string();
            }
        });
        const auto written = platform::fs::write_file_atomically(held(dir.path()), row.target, "content");
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(read_bytes(dir / row.target), "content");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{row.target});

        EXPECT_LE(temporary.size(), longest_name) << temporary;
        EXPECT_TRUE(platform::text::is_valid_utf8(temporary)) << temporary;
        EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
        const std::size_t kept = temporary.find(writer);
        ASSERT_NE(kept, std::string::npos) << temporary;
        const std::string prefix = temporary.substr(1, kept - 1);
        EXPECT_TRUE(row.target.starts_with(prefix)) << temporary;
        EXPECT_EQ(prefix == row.target, row.whole) << temporary;
        EXPECT_GE(prefix.size(), std::min<std::size_t>(row.target.size(), 100)) << temporary;
    }
}

// A signal that ends the process while another thread writes whole files
// waits for the write under way: ended between the temporary's making and
// its rename, the process would leave the temporary behind. Each round ends
// a writer at a moment of the kernel's choosing, so a few rounds a signal.
TEST(WriteFileAtomically, ASignalEndingTheProcessLeavesNoTemporary)
{
    const std::string content(256 * 1024, 'r');
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (int round = 0; round < 4; ++round) {
            ScratchDir dir;
            const auto target = dir / "target";
            const auto folder = held(dir.path());
            const int status = wait_status_of([&] {
                platform::process::end_children_with_process();
                std::thread([&] {
                    for (;;) {
                        (void)platform::fs::write_file_atomically(folder, "target", content);
                    }
                }).detach();
                // Once a write is done the next ones follow without pause.
                while (::access(target.c_str(), F_OK) != 0) {
                    const timespec millisecond{0, 1'000'000};
                    ::nanosleep(&millisecond, nullptr);
                }
                ::kill(::getpid(), signal);
                for (;;) {
                    ::pause();
                }
                return 0;
            });
            EXPECT_TRUE(ended_by(status, signal)) << "signal " << signal << ", round " << round;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"}) << "signal " << signal << ", round " << round;
        }
    }
}

}  // namespace
