#include "domain/history/history_labels.hpp"

#include <cstdint>

namespace tavrin_core::domain::history {

namespace {

constexpr std::size_t max_key_chars = 64;
constexpr std::size_t max_value_chars = 256;

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_key(std::string_view key)
{
    // Every allowed character is ASCII, so bytes and characters agree.
    if (key.empty() || key.size() > max_key_chars || !is_ascii_alnum(key.front())) {
        return false;
    }
    for (char c : key.substr(1)) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Decodes the code points of well-formed UTF-8 (configuration text always is).
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        visit(code);
        i += length;
    }
}

}  // namespace

std::optional<std::string> check_history_label(std::string_view key, std::string_view value)
{
    const std::string quoted_key = "`" + std::string(key) + "`";
    if (!is_valid_key(key)) {
        return "invalid history label key " + quoted_key + ": expected 1-" + std::to_string(max_key_chars) +
               " ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit";
    }
    if (value.empty()) {
        return "invalid history label " + quoted_key + ": value must not be empty";
    }
    std::size_t chars = 0;
    bool control = false;
    for_each_code_point(value, [&](std::uint32_t code) {
        ++chars;
        control = control || code < 32 || (code >= 127 && code <= 159);
    });
    if (chars > max_value_chars) {
        return "invalid history label " + quoted_key + ": value exceeds " + std::to_string(max_value_chars) +
               " characters";
    }
    if (control) {
        return "invalid history label " + quoted_key + ": value must not contain control characters";
    }
    return std::nullopt;
}

std::expected<void, std::string> validate_history_labels(const std::map<std::string, std::string>& labels)
{
    for (const auto& [key, value] : labels) {
        if (auto broken = check_history_label(key, value)) {
            return std::unexpected(std::move(*broken));
        }
    }
    return {};
}

}  // namespace tavrin_core::domain::history
