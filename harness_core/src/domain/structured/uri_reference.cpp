/*
 * Resolves a URI reference against a base and offers the smaller steps of splitting off a fragment
 * and decoding percent escapes. resolve_uri_reference parses both texts into Components, picks
 * each component of the target from one or the other, and has compose write the result. Relative
 * paths pass through merge and then remove_dot_segments, in that order, because merging is what
 * puts ".." behind the segments it cancels. Everything works on text alone, and malformed input is
 * carried along and not reported.
 */
#include "domain/structured/uri_reference.hpp"

#include <cctype>

namespace tavrin_core::domain::structured {

namespace {

// The five components of a URI reference; an absent component differs from
// an empty one ("a?" has an empty query, "a" none).
struct Components {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    // Not optional: a missing path is simply empty, which merge and resolve_uri_reference test
    // for.
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The scheme without its colon, or nothing when another character comes first: "a:b" gives "a",
// while "a/b:c" stops at the slash and has none. The casts keep negative `char` values out of the
// <cctype> calls, where they would be undefined.
std::optional<std::string> scheme_of(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') {
            return std::string(text.substr(0, i));
        }
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Components parse(std::string_view text) {
    Components parts;
    // The fragment is cut first, then the query, since each may hold the delimiters looked for
    // later: in "a#b?c" the "?" belongs to the fragment, and in "a?b:c" the colon must not reach
    // scheme_of.
    if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (std::size_t question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    if (auto scheme = scheme_of(text)) {
        // The size is read before the move on the next line; the extra one drops the colon.
        text.remove_prefix(scheme->size() + 1);
        parts.scheme = std::move(scheme);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        std::size_t slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        // The slash stays with the path, so "//h/p" gives authority "h" and path "/p".
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // Leaves the slash that starts the next segment and drops the last one written: for
            // "/a/b/../c" the output goes from "/a/b" to "/a", then gains "/c". With nothing left
            // to drop, the output stays empty, so ".." cannot climb above the root.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A segment takes its leading slash along but not the next one. It holds at least one
            // character, even in "//", so the loop always advances.
            std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
            std::string_view segment = input.substr(0, next);
            output += segment;
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string merge(const Components& base, std::string_view path) {
    std::string merged;
    // An authority must be followed by a slash, so an empty base path acts as the root: "b"
    // becomes "/b".
    if (base.authority && base.path.empty()) {
        merged = "/";
        merged += path;
        return merged;
    }
    // Everything after the last slash of the base gives way: "/a/b" with "c" makes "/a/c". Without
    // a slash the whole base path goes.
    std::size_t slash = base.path.rfind('/');
    if (slash != std::string::npos) {
        merged = base.path.substr(0, slash + 1);
    }
    merged += path;
    return merged;
}

// Tests presence and not emptiness, so the bare "?" of "a?" survives a round trip through parse.
std::string compose(const Components& parts) {
    std::string text;
    if (parts.scheme) {
        text += *parts.scheme + ":";
    }
    if (parts.authority) {
        text += "//" + *parts.authority;
    }
    text += parts.path;
    if (parts.query) {
        text += "?" + *parts.query;
    }
    if (parts.fragment) {
        text += "#" + *parts.fragment;
    }
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string resolve_uri_reference(std::string_view base_text, std::string_view reference) {
    Components ref = parse(reference);
    Components base = parse(base_text);
    Components target;
    if (ref.scheme) {
        target = std::move(ref);
        target.path = remove_dot_segments(target.path);
    } else if (ref.authority) {
        target = std::move(ref);
        target.scheme = base.scheme;
        target.path = remove_dot_segments(target.path);
    } else {
        // With base path "/a/b", the reference "../c" merges to "/a/../c" and ends as "/c".
        target.scheme = base.scheme;
        target.authority = base.authority;
        if (ref.path.empty()) {
            // An empty path keeps the base path as it stands, and the base query too unless the
            // reference has its own.
            target.path = base.path;
            target.query = ref.query ? ref.query : base.query;
        } else {
            target.path = remove_dot_segments(ref.path.starts_with('/') ? std::string_view(ref.path)
                                                                        : merge(base, ref.path));
            target.query = ref.query;
        }
        // The base's fragment is never inherited, so an empty reference gives the base without it.
        target.fragment = ref.fragment;
    }
    return compose(target);
}

// "a#" gives an empty fragment, "a" none.
UriParts split_fragment(std::string_view uri) {
    std::size_t hash = uri.find('#');
    if (hash == std::string_view::npos) {
        return UriParts{std::string(uri), std::nullopt};
    }
    return UriParts{std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two more characters must exist before they are read. An incomplete or non-hexadecimal
        // escape is copied literally: "%41" gives "A", "%4" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

}  // namespace tavrin_core::domain::structured
