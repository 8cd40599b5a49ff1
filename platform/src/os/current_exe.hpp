#pragma once

#include <expected>
#include <filesystem>

#include "os/error.hpp"

namespace platform {

// The absolute path of the running executable, as the kernel reports it.
// Fails with the OS error when it cannot be read.
std::expected<std::filesystem::path, OsError> current_exe();

}  // namespace platform
