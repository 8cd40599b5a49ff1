/*
 * Compares bytes with plain ASCII ranges, so the result doesn't depend on the locale: `A1` passes,
 * `1A` and `A-B` fail.
 */
#include "domain/config/env_var_name.hpp"

namespace tavrin_core::domain::config {

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_env_var_name(std::string_view text)
{
    // Emptiness is tested first because `front()` needs a character.
    if (text.empty() || !(is_ascii_letter(text.front()) || text.front() == '_')) {
        return false;
    }
    for (char c : text.substr(1)) {
        if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrin_core::domain::config
