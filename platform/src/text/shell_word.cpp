/*
 * Returns plain text unchanged and single-quotes anything else, empty text included, since an
 * unquoted empty word would vanish from the command.
 */
#include "text/shell_word.hpp"

namespace platform::text {

std::string shell_word(std::string_view text)
{
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+,:@%=-";
    if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "'";
    for (const char c : text) {
        // A quote closes the quoting, is added escaped, then reopens it: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    }
    return quoted + "'";
}

}  // namespace platform::text
