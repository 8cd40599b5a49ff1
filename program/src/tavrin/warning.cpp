#include "tavrin/warning.hpp"

#include <cstdio>
#include <string>

namespace quorvel::tavrin {

void warn_to_stderr(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::tavrin
