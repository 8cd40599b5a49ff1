/*
 * Reduces free text to names of a small ASCII set. The two slug functions share one pass that
 * drops unwanted bytes and differ in what they keep, while the default session name is built word
 * by word. Each falls back to a fixed word when nothing is left.
 */
#include "domain/history/slug.hpp"

#include <cstddef>

#include "text/white_space.hpp"

namespace tavrin_core::domain::history {

namespace {

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every kept character is ASCII, so walking bytes drops a multi-byte
// character as one run of dropped bytes, exactly as walking characters would.
template <typename Keep>
std::string collapse(std::string_view text, Keep keep)
{
    std::string out;
    bool dropped_last = false;
    for (char c : text) {
        if (keep(c)) {
            // The dash waits until another kept character arrives, so leading and trailing runs
            // leave none: "--My  App!" collapses to "My-App".
            if (dropped_last && !out.empty()) {
                out += '-';
            }
            out += c;
            dropped_last = false;
        } else {
            dropped_last = true;
        }
    }
    return out;
}

}  // namespace

std::string slug(std::string_view text)
{
    std::string out = collapse(text, is_ascii_alnum);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out.empty() ? "session" : out;
}

std::string project_slug(std::string_view text)
{
    std::string out = collapse(text, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; });
    return out.empty() ? "project" : out;
}

std::string default_session_name(std::string_view prompt)
{
    constexpr std::size_t max_words = 6;
    constexpr std::size_t max_bytes = 48;
    std::string name;
    std::size_t words = 0;
    for (std::string_view word : platform::text::split_white_space(prompt)) {
        std::string kept;
        for (char c : word) {
            // Dropped characters inside a word leave no dash, so "don't" becomes "dont" here,
            // where slug gives "don-t".
            if (is_ascii_alnum(c)) {
                kept += ascii_lower(c);
            }
        }
        // A word of punctuation alone adds no dash and does not count towards the six.
        if (kept.empty()) {
            continue;
        }
        if (!name.empty()) {
            name += '-';
        }
        name += kept;
        if (++words == max_words) {
            break;
        }
    }
    if (name.empty()) {
        return "session";
    }
    if (name.size() > max_bytes) {
        name.resize(max_bytes);
        // The cut can fall just after a joining dash. With a dash as byte 48 the name shrinks to
        // 47 bytes, which keeps it equal to its own slug.
        while (!name.empty() && name.back() == '-') {
            name.pop_back();
        }
    }
    return name;
}

}  // namespace tavrin_core::domain::history
