#include "domain/signals/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavrin_core::domain::signals {

std::string lower_case(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        // Most harness output is ASCII: skip the round trip through UTF-16.
        out.assign(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    wide.toUTF8String(out);
    return out;
}

bool is_alphanumeric(char32_t c) {
    auto code = static_cast<UChar32>(c);
    // Letters by general category: circled letters and combining marks are
    // alphabetic to Unicode, but a circled letter is a symbol here and a
    // mark takes its part from the character it sits on.
    if (u_isalpha(code)) {
        return true;
    }
    auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_extender(char32_t c) {
    // Thai, Khmer and Burmese text writes U+200B between words, where other
    // scripts put a space.
    if (c == U'\u200B') {
        return false;
    }
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_M_MASK | U_GC_CF_MASK)) != 0;
}

}  // namespace tavrin_core::domain::signals
