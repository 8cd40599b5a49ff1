#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "fs/open_dir.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"

namespace message_bus::transport {

// A queue's files at one moment: the fingerprint of its log, then those of
// its cursor files in ascending order of their names. A fingerprint is 1,
// the size, the modification time's seconds and nanoseconds since 1970 (0
// and 0 before it), or the single number 0 for a file whose metadata cannot
// be read. Equal snapshots mean nothing was seen to change.
using Snapshot = std::vector<std::uint64_t>;

// Appends the fingerprint of the file `name` in `dir` (a link is not
// followed) to `snapshot`. Never fails.
void fingerprint(const platform::fs::OpenDir& dir, std::string_view name, Snapshot& snapshot);

// The snapshot of `queue` in the directory `dir`. Fails with `Io` "list"
// when the directory cannot be listed; entries that cannot be read are
// passed over.
std::expected<Snapshot, Error> take_snapshot(const platform::fs::OpenDir& dir, const QueueName& queue);

}  // namespace message_bus::transport
