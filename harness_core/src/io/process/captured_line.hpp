#pragma once

#include <cstddef>
#include <vector>

#include "domain/events/captured_line.hpp"

namespace tavrin_core::io::process {

using CapturedLine = domain::events::CapturedLine;

// Moves the first `length` bytes of `buffer` into the result, leaving the
// rest in `buffer`. `length` must not exceed the buffer's size.
std::vector<char> take_bytes(std::vector<char>& buffer, std::size_t length);

}  // namespace tavrin_core::io::process
