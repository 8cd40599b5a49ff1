#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>

#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace platform {

// Reads `fd` to its end, repeating interrupted reads. Fails with the OS error
// of the read that failed.
std::expected<std::string, OsError> read_all(int fd);

// Reads the whole file at `path` as bytes. Fails with the OS error of the
// open or of a read (a directory fails with EISDIR).
std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// Reads the whole file at `path` (symbolic links followed) as bytes, when it
// is a regular file. Anything else is refused without being read and without
// waiting for a writer: a directory with EISDIR, a FIFO, device or socket
// with EINVAL and a text naming its kind ("not a regular file (a FIFO)").
// Fails otherwise as `read_file` does.
std::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path);

// `read_regular_file` for the file `name` in the open folder `dir`, where a
// link at `name` is refused (ELOOP), not followed.
std::expected<std::string, OsError> read_regular_file(const fs::OpenDir& dir, std::string_view name);

// The refusal `read_regular_file` gives `path` when, links followed, it is
// there but is no regular file, found without opening it; nothing when it
// is one or cannot be looked at (reading it then tells why).
std::optional<OsError> not_regular_file(const std::filesystem::path& path);

// Reads the file at `path` a line at a time, handing each line to `on_line`
// without its line feed, with whether one ended it (a last line may lack
// it), while `on_line` answers true. Holds no more of the file than a read
// and the line being cut. Fails with the OS error of the open or of a read.
std::expected<void, OsError> read_file_lines(const std::filesystem::path& path,
                                             const std::function<bool(std::string_view line, bool ended)>& on_line);

// The message of text that is not valid UTF-8.
inline constexpr std::string_view not_utf8_message = "stream did not contain valid UTF-8";

// Reads the whole file at `path` (standard input for `read_stdin_text`) as
// UTF-8 text. Fails as `read_file` does, or with EILSEQ and
// `not_utf8_message` when the bytes are not valid UTF-8.
std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path);
std::expected<std::string, OsError> read_stdin_text();

// `read_regular_file` as UTF-8 text, failing as `read_text_file` does on
// bytes that are not.
std::expected<std::string, OsError> read_regular_text_file(const std::filesystem::path& path);

}  // namespace platform
