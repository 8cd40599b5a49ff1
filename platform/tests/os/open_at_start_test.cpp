#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "os/open_at_start.hpp"
#include "os/unique_fd.hpp"

namespace {

using platform::note_descriptors_open_at_start;
using platform::was_open_at_start;

struct Row {
    std::string name;
    int fd;
    bool open_at_start;
};

// The lowest free number: the one the next open takes.
int next_free_number()
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

// Descriptors open at the noting count, however they stand later; a number
// free then does not, whatever takes it afterwards: the one the noting
// itself used to list the open ones, one closed before, one opened after.
// The standard streams always count.
std::vector<Row> noted_rows()
{
    constexpr int closed_before = 900;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[0], closed_before) != closed_before) {
        return {};
    }
    ::close(closed_before);
    const int listing = next_free_number();
    note_descriptors_open_at_start();
    const int taken_after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int opened_after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(ends[1]);  // open at the noting, closed since
    return {
        {"standard input", 0, true},
        {"standard error", 2, true},
        {"open then, open now", ends[0], true},
        {"open then, closed since", ends[1], true},
        {"the number the noting listed with", listing, false},
        {"closed before the noting", closed_before, false},
        {"opened first after the noting", taken_after, false},
        {"opened after the noting", opened_after, false},
        {"a number never used", 4000, false},
        {"no number", -1, false},
    };
}

// The answers as one line each, for a child to compare.
std::string answers(const std::vector<Row>& rows)
{
    std::string text;
    for (const Row& row : rows) {
        text += row.name + ": " + (was_open_at_start(row.fd) ? "open" : "not open") + "\n";
    }
    return text;
}

std::string expected(const std::vector<Row>& rows)
{
    std::string text;
    for (const Row& row : rows) {
        text += row.name + ": " + (row.open_at_start ? "open" : "not open") + "\n";
    }
    return text;
}

TEST(OpenAtStart, CountsWhatWasOpenWhenNoted)
{
    const std::vector<Row> rows = noted_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(answers(rows), expected(rows));
}

// Where /proc is not mounted, each number is asked instead, with the same
// answers. The child has a mount namespace of its own, without /proc.
TEST(OpenAtStart, CountsWhatWasOpenWithoutProc)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "unmounting /proc in a namespace of its own needs root";
    }
    constexpr int NO_NAMESPACE = 77;
    constexpr int STILL_MOUNTED = 78;
    constexpr int WRONG = 1;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const platform::UniqueFd reader(report[0]);
    const int status = wait_status_of([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return NO_NAMESPACE;
        }
        ::umount2("/proc", MNT_DETACH);
        if (::access("/proc/self/fd", F_OK) == 0) {
            return STILL_MOUNTED;
        }
        const std::vector<Row> rows = noted_rows();
        const std::string got = answers(rows);
        (void)::write(report[1], got.data(), got.size());
        return !rows.empty() && got == expected(rows) ? 0 : WRONG;
    });
    ::close(report[1]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE) {
        GTEST_SKIP() << "no mount namespace of its own may be made here";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == STILL_MOUNTED) {
        GTEST_SKIP() << "/proc is mounted more than once here";
    }
    char got[4096] = {};
    const ssize_t length = ::read(reader.get(), got, sizeof got - 1);
    EXPECT_TRUE(exited_with(status, 0)) << std::string(got, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// A process that never noted was given nothing but its standard streams as
// far as the answers go: no descriptor of its own is taken for one it was
// given. Asked in a process of its own, since the test program's other
// cases note.
TEST(OpenAtStart, NothingAboveTheStandardStreamsCountsBeforeNoting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int ends[2];
            const bool answered = ::pipe2(ends, O_CLOEXEC) == 0 && was_open_at_start(0) && was_open_at_start(1) &&
                                  was_open_at_start(2) && !was_open_at_start(ends[0]) &&
                                  !was_open_at_start(ends[1]) && !was_open_at_start(3);
            std::_Exit(answered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
