/*
 * Checks only the text of `extends`, without touching the file system; its message carries no
 * position, which `deserialize_extends` adds.
 */
#include "domain/config/extends_check.hpp"

namespace tavrin_core::domain::config {

std::expected<std::string, std::string> check_extends(std::string_view text)
{
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("`extends` must be a non-empty path without NUL"));
    }
    return std::string(text);
}

}  // namespace tavrin_core::domain::config
