#pragma once

#include <string_view>

namespace tavrin_core::domain::harness {

// Stops the program with "internal error: {what}" on standard error. For
// input that an earlier step has already validated, where a failure means
// the program itself is wrong, not its user.
[[noreturn]] void broken_invariant(std::string_view what);

}  // namespace tavrin_core::domain::harness
