/*
 * Folds a reply to its bare words, so that replies differing only in case, punctuation or spacing
 * compare equal: "Done, OK!" becomes "done ok". Letters and digits collect in a UTF-16 run, the
 * form ICU lower-cases, and each finished run is converted back to UTF-8.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "engine/conversation.hpp"
#include "text/utf8.hpp"

namespace quorvel::engine {
namespace {

// Number forms beyond plain digits count, such as "½". A combining accent without the alphabetic
// property does not, and so ends a run.
bool is_alphanumeric(char32_t c)
{
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
        return true;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full Unicode lower-case mapping of one run of letters and digits.
std::string lower_case(const std::u16string& run)
{
    UErrorCode status = U_ZERO_ERROR;
    const auto* source = reinterpret_cast<const UChar*>(run.data());
    // Called without a buffer only to learn the length, since lower-casing can change it.
    const int32_t needed = u_strToLower(nullptr, 0, source, static_cast<int32_t>(run.size()), "", &status);
    std::u16string lowered(static_cast<std::size_t>(needed), u'\0');
    // The measuring call leaves an overflow error in `status`, and ICU does nothing when handed a
    // failed status.
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lowered.data()), needed, source, static_cast<int32_t>(run.size()), "",
                 &status);
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t at = 0; at < lowered.size();) {
        UChar32 c = 0;
        U16_NEXT(lowered.data(), at, lowered.size(), c);
        // Four bytes hold the longest UTF-8 sequence; the unsafe append below checks no bounds.
        char bytes[4];
        std::size_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(bytes, length);
    }
    return out;
}

void append_utf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // Scalars from 0x10000 up need a surrogate pair: 0x1D400 becomes 0xD835 and 0xDC00.
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

}  // namespace

std::string normalize_reply(std::string_view reply)
{
    std::string normalized;
    std::u16string run;
    const auto flush = [&] {
        // An empty run adds nothing, so leading, trailing or repeated separators leave no extra
        // spaces.
        if (run.empty()) {
            return;
        }
        if (!normalized.empty()) {
            normalized += ' ';
        }
        normalized += lower_case(run);
        run.clear();
    };
    for (std::size_t at = 0; at < reply.size();) {
        const auto scalar = platform::text::next_scalar(reply, at);
        at += scalar.length;
        // Invalid bytes act as separators.
        if (scalar.valid && is_alphanumeric(scalar.value)) {
            append_utf16(run, scalar.value);
        } else {
            flush();
        }
    }
    // A run that reaches the end of the reply has no separator to close it.
    flush();
    return normalized;
}

}  // namespace quorvel::engine
