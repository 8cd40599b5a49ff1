#pragma once

#include <cstddef>
#include <span>

namespace platform::uuid {

// Fills `out` from the kernel's random source. Waits through interruptions;
// aborts the process when the source cannot be read at all, since no caller
// could go on safely with predictable identifiers.
void fill_random(std::span<std::byte> out);

}  // namespace platform::uuid
