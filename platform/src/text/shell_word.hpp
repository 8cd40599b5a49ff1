#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `text` as one word of a shell command, for a command a message offers:
// as it is when nothing in it is special to a shell, else in single quotes.
std::string shell_word(std::string_view text);

}  // namespace platform::text
