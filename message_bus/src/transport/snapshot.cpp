/*
 * Boils a queue's files down to one flat list of numbers, so that a change shows as a plain
 * inequality. The log comes first, then each matching cursor file in sorted order, so the result
 * does not depend on the order the directory is listed in.
 */
#include "transport/snapshot.hpp"

#include <algorithm>
#include <string>

#include "text/utf8.hpp"

namespace message_bus::transport {

void fingerprint(const platform::fs::OpenDir& dir, std::string_view name, Snapshot& snapshot)
{
    const auto status = dir.status(name);
    if (!status) {
        snapshot.push_back(0);
        return;
    }
    snapshot.push_back(1);
    snapshot.push_back(static_cast<std::uint64_t>(status->st_size));
    // A negative count would wrap to a huge number in the cast below. The two zeros keep the entry
    // at four numbers.
    if (status->st_mtim.tv_sec < 0) {
        snapshot.push_back(0);
        snapshot.push_back(0);
        return;
    }
    snapshot.push_back(static_cast<std::uint64_t>(status->st_mtim.tv_sec));
    snapshot.push_back(static_cast<std::uint64_t>(status->st_mtim.tv_nsec));
}

std::expected<Snapshot, Error> take_snapshot(const platform::fs::OpenDir& dir, const QueueName& queue)
{
    Snapshot snapshot;
    fingerprint(dir, queue_log_name(queue), snapshot);

    auto entries = dir.entries();
    if (!entries) {
        return std::unexpected(Error::io("list", dir.path(), std::move(entries.error())));
    }
    std::vector<std::string> cursors;
    for (std::string& name : *entries) {
        // Decoding serves the match only. The raw name is kept, since a lossy copy might not name
        // the file any more.
        if (is_cursor_file_of(platform::text::decode_utf8_lossy(name), queue)) {
            cursors.push_back(std::move(name));
        }
    }
    std::ranges::sort(cursors);
    for (const auto& name : cursors) {
        fingerprint(dir, name, snapshot);
    }
    return snapshot;
}

}  // namespace message_bus::transport
