#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// One scalar value read from UTF-8 bytes: the value and the bytes it took.
// An ill-formed sequence reads as U+FFFD covering its maximal subpart.
struct Scalar {
    char32_t value;
    std::size_t length;
    bool valid;
};

// Reads the scalar that starts at byte `at` of `bytes` (which must be below
// `bytes.size()`). Never fails: an ill-formed maximal subpart gives U+FFFD.
Scalar next_scalar(std::string_view bytes, std::size_t at);

// `bytes` decoded as UTF-8 with one U+FFFD in place of each maximal subpart
// of an ill-formed sequence.
std::string decode_utf8_lossy(std::string_view bytes);

// As `decode_utf8_lossy`, but reuses the buffer when it is already valid.
std::string into_utf8_lossy(std::string&& bytes);

// The number of Unicode scalar values in `text`, each ill-formed maximal
// subpart counting as one (as after lossy decoding).
std::size_t count_scalars(std::string_view text);

// The longest prefix of `text` that holds at most `count` scalar values; it
// never ends inside a sequence.
std::string_view prefix_scalars(std::string_view text, std::size_t count);

// `text` when it holds at most `max` scalar values; else its first `max - 1`
// scalar values followed by "…" (U+2026), so the result holds `max`. `max`
// must be at least 1.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

}  // namespace platform::text
