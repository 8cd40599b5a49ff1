#pragma once

#include <cstdint>

namespace tavrin_core::domain::harness {

// The harness families whose output carries failure signals of their own;
// every other harness is read by the common rules.
enum class HarnessFamily : std::uint8_t { claude_code, codex, other };

}  // namespace tavrin_core::domain::harness
