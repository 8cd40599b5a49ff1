/*
 * Rewrites outside text so that a terminal shows it instead of obeying it, appending to a string
 * the caller owns. Both public variants run the same private loop and differ in two choices:
 * whether scalars that steer layout, and whether line feeds, turn into spaces.
 */
#include "domain/render/sanitize.hpp"

#include "text/utf8.hpp"

namespace tavrin_core::domain::render {
namespace {

enum class Shown { as_content, quoted };

void sanitize_into(std::string_view text, std::string& out, Shown shown, LineFeeds line_feeds) {
    out.reserve(out.size() + text.size());
    const bool keep_line_feeds = line_feeds == LineFeeds::keep;
    for (std::size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            const bool control = (c < 0x20 && !(c == '\n' && keep_line_feeds)) || c == 0x7F;
            out += control ? ' ' : static_cast<char>(c);
            ++at;
            continue;
        }
        auto scalar = platform::text::next_scalar(text, at);
        if (!scalar.valid) {
            out += "\xEF\xBF\xBD";
        } else if (scalar.value <= 0x9F || (shown == Shown::quoted && steers_layout(scalar.value))) {
            // The scalars up to U+009F that reach this branch take two bytes but give one space:
            // C2 9B becomes a single blank.
            out += ' ';
        } else {
            out.append(text.substr(at, scalar.length));
        }
        // The loop moves on by this length for malformed bytes too, so it must never be zero.
        at += scalar.length;
    }
}

}  // namespace

bool steers_layout(char32_t scalar) {
    return (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069) || scalar == 0x2028
           || scalar == 0x2029;
}

void sanitize_into(std::string_view text, std::string& out) {
    sanitize_into(text, out, Shown::as_content, LineFeeds::keep);
}

std::string sanitize(std::string_view text) {
    std::string out;
    sanitize_into(text, out);
    return out;
}

std::string sanitize_quoted(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    sanitize_into(text, out, Shown::quoted, line_feeds);
    return out;
}

}  // namespace tavrin_core::domain::render
