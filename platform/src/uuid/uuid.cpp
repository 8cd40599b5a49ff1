/*
 * Mints, reads and writes 128-bit ids. Both kinds of new id start from sixteen random bytes and
 * then overwrite the bits that carry the version and variant, and for version 7 also the time and
 * counter. Version 7 ids made through the class share one process-wide sequence behind a mutex,
 * which remembers the last millisecond and counter used. The parsers strip what surrounds the
 * digits and hand the rest to a single digit reader, told where hyphens must stand.
 */
#include "uuid/uuid.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>

#include "uuid/random.hpp"

namespace platform::uuid {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::uint64_t millis_mask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t counter_limit = 0xFFF;
// A new millisecond starts its counter at a random value below half the
// range, so the id does not give away how many came before, while leaving
// at least 2048 ids of room in that millisecond.
constexpr std::uint32_t counter_seed_mask = 0x7FF;

Uuid::Bytes random_bytes()
{
    Uuid::Bytes bytes{};
    fill_random(std::as_writable_bytes(std::span(bytes)));
    return bytes;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hexadecimal digits from `text`, skipping a hyphen at each of the
// positions in `hyphens` (which must be given in increasing order).
std::optional<Uuid> read_digits(std::string_view text, std::span<const std::size_t> hyphens)
{
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    std::size_t next_hyphen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A hyphen is required here and refused elsewhere, because `hex_value` gives -1 for it.
        if (next_hyphen < hyphens.size() && hyphens[next_hyphen] == i) {
            if (text[i] != '-') return std::nullopt;
            ++next_hyphen;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0 || digit >= 32) return std::nullopt;
        // The first digit of a pair fills the high half and the second is merged below it: "a7"
        // stores 0xA0, then 0xA7.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return Uuid(bytes);
}

std::uint64_t now_unix_millis()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock before 1970 counts as 0; cast directly, a negative count would become a huge
    // unsigned time.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

Uuid Uuid::new_v4()
{
    Bytes bytes = random_bytes();
    // The version takes the high half of byte 6 and the variant the top two bits of byte 8,
    // leaving 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

Uuid Uuid::new_v7()
{
    static std::mutex mutex;
    static V7Sequence sequence;
    // The clock is read before the lock, so a thread may arrive with an older time than one
    // already used; `next` copes by keeping the later one.
    const std::uint64_t now = now_unix_millis();
    const std::lock_guard lock(mutex);
    return sequence.next(now);
}

Uuid V7Sequence::next(std::uint64_t unix_millis)
{
    Uuid::Bytes bytes = random_bytes();
    // Bytes 6 and 7 get the version and the counter below; until then their
    // random bits seed a fresh counter.
    const std::uint32_t seed = ((std::uint32_t{bytes[6]} << 8) | bytes[7]) & counter_seed_mask;

    unix_millis &= millis_mask;
    // `started_` lets a first call at time 0 take a random seed, though 0 is not above the initial
    // `last_millis_`.
    if (!started_ || unix_millis > last_millis_) {
        last_millis_ = unix_millis;
        counter_ = seed;
        started_ = true;
    } else if (counter_ < counter_limit) {
        // Reached for a repeated millisecond and for a clock that stepped back alike.
        ++counter_;
    } else {
        // The counter of this millisecond is spent: borrow the next one.
        last_millis_ = (last_millis_ + 1) & millis_mask;
        counter_ = seed;
    }

    for (int i = 0; i < 6; ++i) {
        // Highest byte first, so that comparing bytes compares times: the shift runs from 40 for
        // byte 0 down to 0 for byte 5.
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(last_millis_ >> (40 - 8 * i));
    }
    // The counter never exceeds 0xFFF, so its top four bits fit below the version: 0xABC gives
    // bytes 0x7A and 0xBC.
    bytes[6] = static_cast<std::uint8_t>(0x70 | (counter_ >> 8));
    bytes[7] = static_cast<std::uint8_t>(counter_);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse_hyphenated(std::string_view text)
{
    static constexpr std::array<std::size_t, 4> hyphens = {8, 13, 18, 23};
    if (text.size() != 36) return std::nullopt;
    return read_digits(text, hyphens);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    constexpr std::string_view urn = "urn:uuid:";
    // Length picks the form: 32 bare digits, 38 with braces, 45 with the nine-character prefix,
    // which must be lower case. Anything else has to be the plain 36.
    if (text.size() == 32) return read_digits(text, {});
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return parse_hyphenated(text.substr(1, 36));
    }
    if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
        return parse_hyphenated(text.substr(urn.size()));
    }
    return parse_hyphenated(text);
}

std::optional<std::uint64_t> Uuid::unix_millis() const
{
    if (version() != 7 || !is_rfc_variant()) return std::nullopt;
    std::uint64_t millis = 0;
    for (std::size_t i = 0; i < 6; ++i) millis = (millis << 8) | bytes_[i];
    return millis;
}

std::string Uuid::to_string() const
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex_digits[bytes_[i] >> 4]);
        out.push_back(hex_digits[bytes_[i] & 0x0F]);
    }
    return out;
}

std::string Uuid::to_simple_string() const
{
    std::string out;
    out.reserve(32);
    for (const std::uint8_t byte : bytes_) {
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace platform::uuid
