#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/open_dir.hpp"
#include "transport/error.hpp"
#include "transport/names.hpp"

// A consumer's cursor stores how many records of the queue lie before its
// committed position, not the byte offset itself, so that a cursor stays
// meaningful when a torn tail is cut off behind it.
namespace message_bus::transport {

// The consumer's committed position, nothing when it has none (no cursor
// file, or one that holds no unsigned integer). Fails with `Io` "read" (the
// cursor file, also for bytes that are not UTF-8, or the log), or `Other`
// for a consumer name outside the queue-name characters.
std::expected<std::optional<std::uint64_t>, Error> read_cursor(const platform::fs::OpenDir& dir,
                                                               const QueueName& queue, std::string_view consumer);

// Stores `position` as the consumer's cursor. Fails with `PastEnd` or
// `NotBoundary` (nothing written), `Io` "read" (the log), "write" or "rename
// onto", or `Other` for a bad consumer name.
std::expected<void, Error> commit_cursor(const platform::fs::OpenDir& dir, const QueueName& queue,
                                         std::string_view consumer, std::uint64_t position);

}  // namespace message_bus::transport
