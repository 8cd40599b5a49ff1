#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin_core::domain::http {

// How many bytes of a response head are read while looking for the blank
// line that ends it.
inline constexpr std::size_t head_limit = 65'536;

// The most a reader holds of one thing that has not ended yet: a declared or
// received body, pending chunk bytes, an unfinished event line. A server that
// never ends what it sends cannot make us hold more.
inline constexpr std::uint64_t reader_limit = 8'388'608;

// The size of one socket read.
inline constexpr std::size_t read_buffer_size = 8'192;

}  // namespace tavrin_core::domain::http
