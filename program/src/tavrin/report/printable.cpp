/*
 * Sanitizes the text, then turns line feeds still in the result into spaces, so one line is left.
 */
#include "tavrin/report/printable.hpp"

#include <algorithm>

#include "domain/render/sanitize.hpp"

namespace quorvel::tavrin::report {

std::string printable(std::string_view text)
{
    std::string shown = tavrin_core::domain::render::sanitize(text);
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    return shown;
}

}  // namespace quorvel::tavrin::report
