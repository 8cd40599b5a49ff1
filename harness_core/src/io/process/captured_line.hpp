#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "domain/usage/millis.hpp"

namespace tavrin_core::io::process {

// One line read from a harness child's standard output, with when it was read.
struct CapturedLine {
    domain::usage::Millis elapsed_ms = 0;  // from the child's start to the read
    std::string observed_at;               // RFC 3339 UTC with milliseconds
    std::string bytes;                     // with its line feed, when it had one

    bool operator==(const CapturedLine&) const = default;
};

// Moves the first `length` bytes of `buffer` into the result, leaving the
// rest in `buffer`. `length` must not exceed the buffer's size.
std::vector<char> take_bytes(std::vector<char>& buffer, std::size_t length);

}  // namespace tavrin_core::io::process
