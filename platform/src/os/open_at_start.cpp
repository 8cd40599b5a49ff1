#include "os/open_at_start.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "text/unsigned_number.hpp"

namespace platform {
namespace {

// The standard streams, open in any process that `main` has set up.
constexpr int last_standard_stream = STDERR_FILENO;
// Where numbers are asked one at a time, they are asked below this at
// most: a limit of a million would cost a million calls at every start.
constexpr int most_numbers_asked = 65536;

// The numbers noted, in ascending order.
std::vector<int>& noted()
{
    static std::vector<int> numbers;
    return numbers;
}

// The descriptors /proc lists as open, without the listing's own; nothing
// when /proc/self/fd cannot be listed or is no procfs folder.
std::optional<std::vector<int>> listed()
{
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return std::nullopt;
    }
    struct statfs file_system {};
    if (::fstatfs(listing, &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC) {
        ::close(listing);
        return std::nullopt;
    }
    DIR* folder = ::fdopendir(listing);
    if (folder == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(folder)) {
        if (const auto number = descriptor_number(entry->d_name); number && *number != listing) {
            numbers.push_back(*number);
        }
    }
    ::closedir(folder);
    return numbers;
}

// The descriptors open below the soft limit, each number asked.
std::vector<int> asked()
{
    rlimit limit{};
    rlim_t bound = most_numbers_asked;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < bound) {
        bound = limit.rlim_cur;
    }
    std::vector<int> numbers;
    for (int fd = 0; static_cast<rlim_t>(fd) < bound; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            numbers.push_back(fd);
        }
    }
    return numbers;
}

}  // namespace

void note_descriptors_open_at_start()
{
    std::optional<std::vector<int>> numbers = listed();
    if (!numbers) {
        numbers = asked();
    }
    std::sort(numbers->begin(), numbers->end());
    noted() = std::move(*numbers);
}

std::optional<int> descriptor_number(std::string_view name)
{
    if (name.starts_with('+') || (name.size() > 1 && name.front() == '0')) {
        return std::nullopt;
    }
    const auto number = text::parse_unsigned<unsigned>(name);
    if (!number || *number > static_cast<unsigned>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

bool was_open_at_start(int fd)
{
    if (fd < 0) {
        return false;
    }
    return fd <= last_standard_stream || std::binary_search(noted().begin(), noted().end(), fd);
}

}  // namespace platform
