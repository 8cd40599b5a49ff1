#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "os/error.hpp"

namespace platform {

// Reads `fd` to its end, repeating interrupted reads. Fails with the OS error
// of the read that failed.
std::expected<std::string, OsError> read_all(int fd);

// Reads the whole file at `path` as bytes. Fails with the OS error of the
// open or of a read (a directory fails with EISDIR).
std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

}  // namespace platform
