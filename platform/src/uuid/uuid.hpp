#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::uuid {

// A 128-bit universally unique identifier. Ordering is by bytes, which for
// version 7 ids is the order in which they were minted.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil id (all zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random id (version 4).
    static Uuid new_v4();

    // A fresh time-ordered id (version 7) for the current time. Ids minted in
    // one process sort in minting order, even within one millisecond.
    static Uuid new_v7();

    // The id written as 36 characters `8-4-4-4-12`, hexadecimal digits of
    // either case; nullopt for any other text.
    static std::optional<Uuid> parse_hyphenated(std::string_view text);

    // As `parse_hyphenated`, also accepting 32 digits without hyphens, the
    // hyphenated form in braces, and `urn:uuid:` before it.
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }

    // The version number: the high four bits of byte 6.
    unsigned version() const { return bytes_[6] >> 4; }

    // True when byte 8 carries the variant of RFC 9562 (binary 10xx xxxx).
    bool is_rfc_variant() const { return (bytes_[8] & 0xC0) == 0x80; }

    // For a version 7 id of the RFC variant, its milliseconds since the Unix
    // epoch; nullopt for any other id.
    std::optional<std::uint64_t> unix_millis() const;

    // Canonical lower-case hyphenated text (36 characters).
    std::string to_string() const;

    // 32 lower-case hexadecimal digits, without hyphens.
    std::string to_simple_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// Mints version 7 ids that strictly increase: the 12 bits after the version
// hold a counter, so ids of one millisecond sort in minting order. A clock
// that steps back keeps the last time used. Not thread-safe by itself.
class V7Sequence {
public:
    // The next id for `unix_millis` (milliseconds since the Unix epoch; only
    // the low 48 bits are kept, as the format has room for).
    Uuid next(std::uint64_t unix_millis);

private:
    std::uint64_t last_millis_ = 0;
    std::uint32_t counter_ = 0;
    bool started_ = false;
};

}  // namespace platform::uuid
