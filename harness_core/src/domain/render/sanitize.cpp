#include "domain/render/sanitize.hpp"

#include "text/utf8.hpp"

namespace tavrin_core::domain::render {

void sanitize_into(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            out += (c < 0x20 && c != '\n') || c == 0x7F ? ' ' : static_cast<char>(c);
            ++at;
            continue;
        }
        auto scalar = platform::text::next_scalar(text, at);
        if (!scalar.valid) {
            out += "\xEF\xBF\xBD";
        } else if (scalar.value <= 0x9F) {
            out += ' ';
        } else {
            out.append(text.substr(at, scalar.length));
        }
        at += scalar.length;
    }
}

std::string sanitize(std::string_view text) {
    std::string out;
    sanitize_into(text, out);
    return out;
}

}  // namespace tavrin_core::domain::render
