#pragma once

#include <expected>

#include "os/error.hpp"

namespace platform {

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null
// (standard input for reading, the other two for writing), so that the
// process runs as with `</dev/null`, `>/dev/null` or `2>/dev/null`. Without
// it the next file, pipe or socket the process opens would take the closed
// number, and what is meant for standard output would land there. Call it
// first thing in `main`, before anything opens a descriptor or starts a
// thread. Fails with the OS error when /dev/null cannot be opened; the
// descriptors opened before that stay open.
std::expected<void, OsError> open_closed_standard_streams();

}  // namespace platform
