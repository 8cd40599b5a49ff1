// Which descriptors are open is process-wide state, so every case runs in a
// forked child and reports through its exit code.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "os/standard_streams.hpp"

namespace {

// Exit codes of the child, each naming what went wrong.
enum Verdict : int {
    fine = 0,
    not_opened = 10,   // + fd: the descriptor is still closed
    not_null = 20,     // + fd: it is open, but not on /dev/null
    wrong_mode = 30,   // + fd: /dev/null, but opened for the wrong access
    replaced = 40,     // + fd: a descriptor that was open was replaced
    failed = 50,       // the call failed
    numbers_taken = 60 // the next descriptor opened took a standard number
};

bool is_dev_null(const struct stat& status, const struct stat& null)
{
    return S_ISCHR(status.st_mode) && status.st_rdev == null.st_rdev;
}

struct StreamsCase {
    std::string name;
    std::vector<int> closed;  // the descriptors closed before the call
};

class ClosedStandardStreams : public ::testing::TestWithParam<StreamsCase> {};

TEST_P(ClosedStandardStreams, AreOpenedOnDevNullAndTheOpenOnesAreKept)
{
    const StreamsCase& row = GetParam();
    int kept[2];
    ASSERT_EQ(::pipe(kept), 0);
    const int status = wait_status_of([&]() -> int {
        struct stat null {};
        if (::stat("/dev/null", &null) != 0) {
            return failed;
        }
        // Every standard descriptor not closed by the case is a pipe, so
        // that a replaced one shows.
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(fd == 0 ? kept[0] : kept[1], fd);
        }
        for (const int fd : row.closed) {
            ::close(fd);
        }
        if (!platform::open_closed_standard_streams()) {
            return failed;
        }
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat status {};
            if (::fstat(fd, &status) != 0) {
                return not_opened + fd;
            }
            const bool was_closed = std::find(row.closed.begin(), row.closed.end(), fd) != row.closed.end();
            if (!was_closed) {
                if (!S_ISFIFO(status.st_mode)) {
                    return replaced + fd;
                }
                continue;
            }
            if (!is_dev_null(status, null)) {
                return not_null + fd;
            }
            const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            if (access != (fd == 0 ? O_RDONLY : O_WRONLY)) {
                return wrong_mode + fd;
            }
        }
        const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return next > 2 ? fine : numbers_taken;
    });
    ::close(kept[0]);
    ::close(kept[1]);
    EXPECT_TRUE(exited_with(status, fine));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStandardStreams,
                         ::testing::Values(StreamsCase{"NoneClosed", {}},
                                           StreamsCase{"InputClosed", {0}},
                                           StreamsCase{"OutputClosed", {1}},
                                           StreamsCase{"OutputAndErrorClosed", {1, 2}},
                                           StreamsCase{"InputAndErrorClosed", {0, 2}},
                                           StreamsCase{"AllClosed", {0, 1, 2}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
