#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/unique_fd.hpp"

namespace tavrin_core::io::history {

// A failed history write: the operating system's text, or the writer's own.
struct HistoryIoError {
    std::string message;

    bool operator==(const HistoryIoError&) const = default;
};

// A file opened for reading and appending, the way every history file is
// grown: created 0600 when missing, close-on-exec, a final symbolic link
// refused.
class AppendFile {
public:
    // Fails with the OS error text.
    static std::expected<AppendFile, HistoryIoError> open(const std::filesystem::path& path);

    // True when the file is not empty and its last byte is not a line feed:
    // a writer died in mid-line.
    std::expected<bool, HistoryIoError> ends_torn() const;

    // Writes all of `bytes`, going on after partial and interrupted writes;
    // a write that takes nothing fails with "failed to write whole buffer".
    std::expected<void, HistoryIoError> write_whole(std::string_view bytes) const;

    // Writes `bytes` with one write call, so that lines of concurrent
    // appenders never interleave: an interrupted call is retried whole, a
    // short one fails with "short write: {} of {} bytes of the pointer line".
    std::expected<void, HistoryIoError> write_once(std::string_view bytes) const;

    // The file position after the last write (its end, in append mode).
    std::expected<std::uint64_t, HistoryIoError> position() const;

private:
    explicit AppendFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    platform::UniqueFd fd_;
};

}  // namespace tavrin_core::io::history
