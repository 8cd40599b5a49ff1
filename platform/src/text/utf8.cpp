#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::text {
namespace {

constexpr char32_t replacement = U'\uFFFD';
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The first byte at or after `at` that is not ASCII, or the size: most text
// is ASCII, and eight bytes are looked at in one step.
std::size_t skip_ascii(std::string_view bytes, std::size_t at)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (at + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        at += 8;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) {
        ++at;
    }
    return at;
}

}  // namespace

Scalar next_scalar(std::string_view bytes, std::size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const std::size_t available = bytes.size() - at;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    // The range the second byte must fall in; it is narrower than the plain
    // continuation range for the leads that could start an overlong form, a
    // surrogate or a value above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement, 1, false};
    }

    // A maximal subpart is the lead plus every byte that could still have
    // continued it; the first byte that cannot is left for the next read.
    std::size_t taken = 1;
    while (taken < length) {
        if (taken == available) return {replacement, taken, false};
        const unsigned char byte = p[taken];
        const bool fits = taken == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!fits) return {replacement, taken, false};
        value = (value << 6) | (byte & 0x3F);
        ++taken;
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size()) {
        const Scalar scalar = next_scalar(bytes, i);
        if (!scalar.valid) return false;
        i += scalar.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t clean_from = 0;  // start of the valid run not yet copied
    std::size_t i = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size()) {
        const Scalar scalar = next_scalar(bytes, i);
        if (!scalar.valid) {
            out.append(bytes.substr(clean_from, i - clean_from));
            out.append(replacement_utf8);
            clean_from = i + scalar.length;
        }
        i += scalar.length;
    }
    out.append(bytes.substr(clean_from));
    return out;
}

std::string into_utf8_lossy(std::string&& bytes)
{
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return decode_utf8_lossy(bytes);
}

std::size_t count_scalars(std::string_view text)
{
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : next_scalar(text, i).length;
        ++count;
    }
    return count;
}

std::string_view prefix_scalars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : next_scalar(text, i).length;
    }
    return text.substr(0, i);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max)
{
    const std::string_view head = prefix_scalars(text, max);
    if (head.size() == text.size()) return std::string(text);
    std::string out(prefix_scalars(head, max == 0 ? 0 : max - 1));
    out.append("\xE2\x80\xA6");
    return out;
}

}  // namespace platform::text
