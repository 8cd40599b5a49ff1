/*
 * Masks secrets first, then writes text and line break in one call, so other threads' output
 * cannot split them.
 */
#include "tavrin/warning.hpp"

#include <cstdio>
#include <string>

#include "text/secret_mask.hpp"

namespace quorvel::tavrin {

void warn_to_stderr(std::string_view line)
{
    std::string text = platform::text::mask_secrets(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::tavrin
