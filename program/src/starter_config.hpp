#pragma once

#include <string_view>

namespace quorvel::dispatch {

// The annotated starter `quorvel.yaml`: what `quorvel schema` prints and
// `quorvel init` writes, byte for byte (93 lines, each ending in a line feed).
extern const std::string_view STARTER_CONFIG;

}  // namespace quorvel::dispatch
