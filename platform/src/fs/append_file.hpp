#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/open_dir.hpp"
#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {

// The unterminated last line of a file: where it starts (just after the
// last line feed, or 0) and how many bytes it holds.
struct TornTail {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const TornTail&) const = default;
};

// What one look at an open file tells: its length, and whether it still has
// a name (a file deleted while open has none, and grows unseen).
struct FileState {
    std::uint64_t size = 0;
    bool linked = true;

    bool operator==(const FileState&) const = default;
};

// A file of lines grown only at its end, the way logs and indexes are kept:
// opened for reading and appending, created 0600 when missing,
// close-on-exec, a final symbolic link refused. A writer that died in
// mid-line leaves a torn tail; the next writer finds it here and either
// ends it or cuts it off before writing. Appenders of one file agree among
// themselves how they serialize (a lock, or one write per line); the file
// offers the steps only.
class AppendFile {
public:
    // The file `name` in the open folder `dir`. Fails with the OS error.
    static std::expected<AppendFile, OsError> open(const OpenDir& dir, std::string_view name);

    // The same for a file that must already exist (ENOENT otherwise).
    static std::expected<AppendFile, OsError> open_existing(const OpenDir& dir, std::string_view name);

    // The file's current length. Fails with the OS error.
    std::expected<std::uint64_t, OsError> size() const;

    // The file's length and whether it is still linked, in one look. Fails
    // with the OS error.
    std::expected<FileState, OsError> state() const;

    // True when the file is not empty and its last byte is not a line feed.
    // Reads one byte. Fails with the OS error.
    std::expected<bool, OsError> ends_torn() const;

    // The torn tail, found by reading backwards from the end to the last
    // line feed; nullopt when the file is empty or ends in a line feed.
    // Fails with the OS error.
    std::expected<std::optional<TornTail>, OsError> torn_tail() const;

    // Sets the file's length. Fails with the OS error.
    std::expected<void, OsError> truncate(std::uint64_t length) const;

    // Writes all of `bytes` at the end, going on after partial and
    // interrupted writes; a write that takes nothing fails with the text
    // "failed to write whole buffer" (code 0).
    std::expected<void, OsError> write_whole(std::string_view bytes) const;

    // Writes `bytes` at the end with one write call, retried whole when
    // interrupted, so that lines of appenders that take no lock never
    // interleave. Gives how many bytes that call took; a short count is the
    // caller's failure to word.
    std::expected<std::size_t, OsError> write_once(std::string_view bytes) const;

    // The file position after the last write (its end, in append mode).
    std::expected<std::uint64_t, OsError> position() const;

private:
    explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
    // `create` is O_CREAT, or 0 for a file that must exist.
    static std::expected<AppendFile, OsError> open_in(int dir_fd, const char* name, int create);

    UniqueFd fd_;
};

}  // namespace platform::fs
