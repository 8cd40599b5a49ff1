/*
 * Trims and splits UTF-8 text by moving byte offsets over it, and returns views into the caller's
 * buffer, which must outlive them. Two helpers measure the white space character that starts or
 * ends at an offset, and their 0 is what stops the loops. ASCII is decided from the byte alone;
 * other characters are decoded by next_scalar and looked up in ICU.
 */
#include "text/white_space.hpp"

#include <unicode/uchar.h>

#include "text/utf8.hpp"

namespace platform::text {
namespace {

bool is_ascii_white_space(unsigned char byte)
{
    // The range covers tab, line feed, vertical tab, form feed and carriage return.
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// The length of the White_Space character starting at `at`, or 0 when the
// character there is anything else.
std::size_t white_space_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
    const Scalar scalar = next_scalar(text, at);
    return scalar.valid && is_white_space(scalar.value) ? scalar.length : 0;
}

// The length of the White_Space character that ends exactly at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end)
{
    // Needs end above 0, which the loop in trim_end_white_space ensures.
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
    // Step back over at most three continuation bytes to the lead, then read
    // forward: the character must end exactly at `end`.
    std::size_t start = end - 1;
    // For U+3000, the bytes E3 80 80 with end at 3, start moves from 2 to 0 and stops on the lead
    // E3.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const Scalar scalar = next_scalar(text, start);
    // In C2 A0 80 the character read from C2 ends one byte short of end, so the stray 80 counts as
    // text and nothing is trimmed.
    if (!scalar.valid || start + scalar.length != end) return 0;
    return is_white_space(scalar.value) ? scalar.length : 0;
}

}  // namespace

bool is_white_space(char32_t c)
{
    if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start_white_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t length = white_space_at(text, start);
        if (length == 0) break;
        start += length;
    }
    return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t length = white_space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text)
{
    return trim_end_white_space(trim_start_white_space(text));
}

bool is_blank(std::string_view text)
{
    return trim_start_white_space(text).empty();
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = 0;
    bool in_word = false;
    while (i < text.size()) {
        const std::size_t space = white_space_at(text, i);
        if (space > 0) {
            if (in_word) words.push_back(text.substr(word_start, i - word_start));
            in_word = false;
            i += space;
            continue;
        }
        if (!in_word) {
            word_start = i;
            in_word = true;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        // Stepping by whole scalars keeps white_space_at from being asked about the middle of a
        // character.
        i += lead < 0x80 ? 1 : next_scalar(text, i).length;
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (in_word) words.push_back(text.substr(word_start));
    return words;
}

}  // namespace platform::text
