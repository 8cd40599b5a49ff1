/*
 * Reports a broken internal assumption on standard error and aborts the process.
 */
#include "domain/harness/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrin_core::domain::harness {

void broken_invariant(std::string_view what)
{
    // The precision bounds the read, because a string_view need not end in a null byte.
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace tavrin_core::domain::harness
