#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin_core::domain::control {

inline constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// The 64-bit FNV-1a hash of `bytes` with multiplier `prime`, continuing
// from `hash`.
constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = fnv_offset_basis,
                              std::uint64_t prime = fnv_prime)
{
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= prime;
    }
    return hash;
}

}  // namespace tavrin_core::domain::control
