#pragma once

#include <string>
#include <string_view>

namespace quorvel::tavrin::report {

// `text` fit to quote in a one-line message: control characters (line feeds
// included) become spaces and bytes that are not UTF-8 become U+FFFD, so a
// harness's output cannot steer the terminal that shows the message.
std::string printable(std::string_view text);

}  // namespace quorvel::tavrin::report
