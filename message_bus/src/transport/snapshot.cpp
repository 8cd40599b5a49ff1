#include "transport/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "text/utf8.hpp"

namespace message_bus::transport {
namespace {

namespace fs = std::filesystem;

}  // namespace

void fingerprint(const fs::path& path, Snapshot& snapshot)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        snapshot.push_back(0);
        return;
    }
    const auto modified = fs::last_write_time(path, error);
    if (error) {
        snapshot.push_back(0);
        return;
    }
    const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    snapshot.push_back(1);
    snapshot.push_back(size);
    if (seconds.count() < 0) {
        snapshot.push_back(0);
        snapshot.push_back(0);
        return;
    }
    snapshot.push_back(static_cast<std::uint64_t>(seconds.count()));
    snapshot.push_back(static_cast<std::uint64_t>(nanoseconds.count()));
}

std::expected<Snapshot, Error> take_snapshot(const fs::path& dir, const QueueName& queue)
{
    Snapshot snapshot;
    fingerprint(queue_log_path(dir, queue), snapshot);

    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (error) {
        return std::unexpected(Error::io("list", dir, platform::os_error(error.value())));
    }
    std::vector<fs::path> cursors;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const fs::path& path = entries->path();
        if (is_cursor_file_of(platform::text::decode_utf8_lossy(path.filename().native()), queue)) {
            cursors.push_back(path);
        }
    }
    std::ranges::sort(cursors, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& path : cursors) {
        fingerprint(path, snapshot);
    }
    return snapshot;
}

}  // namespace message_bus::transport
