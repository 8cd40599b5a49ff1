#pragma once

#include <string>

#include "domain/usage/millis.hpp"

namespace tavrin_core::domain::events {

// One line read from a harness child's standard output, with when it was read.
struct CapturedLine {
    usage::Millis elapsed_ms = 0;  // from the child's start to the read
    std::string observed_at;       // RFC 3339 UTC with milliseconds
    std::string bytes;             // with its line feed, when it had one

    bool operator==(const CapturedLine&) const = default;
};

}  // namespace tavrin_core::domain::events
