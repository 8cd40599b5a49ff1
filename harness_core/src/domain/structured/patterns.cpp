/*
 * Rewrites JSON Schema patterns into RE2's spelling, compiles them and searches text with them.
 * `compile` is the one place where translation and compilation meet; both `PatternSet::add` and
 * the string form of `found_in` go through it, so they accept the same patterns and report
 * failures alike, as RE2's own message.
 */
#include "domain/structured/patterns.hpp"

#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

namespace tavrin_core::domain::structured {

namespace {

// Reads the first four characters and ignores the rest, so "00e9+" gives 0xE9. Fewer than four, or
// a character that is not a hex digit, gives no value.
std::optional<unsigned> hex4(std::string_view text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text.substr(0, 4)) {
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

std::expected<std::unique_ptr<const re2::RE2>, std::string> compile(const std::string& pattern) {
    RE2::Options options;
    // The error goes back to the caller as text, so RE2 need not log it as well.
    options.set_log_errors(false);
    auto compiled = std::make_unique<const re2::RE2>(to_re2_syntax(pattern), options);
    if (!compiled->ok()) {
        return std::unexpected(compiled->error());
    }
    return compiled;
}

}  // namespace

std::string to_re2_syntax(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'u') {
                if (auto code = hex4(pattern.substr(i + 2))) {
                    // Moves to the last hex digit; the loop's own increment then steps past the
                    // six-character escape.
                    i += 5;
                    // A pair of escaped UTF-16 surrogates stands for one character.
                    if (*code >= 0xD800 && *code <= 0xDBFF && pattern.substr(i + 1).starts_with("\\u")) {
                        auto low = hex4(pattern.substr(i + 3));
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                            i += 6;
                        }
                    }
                    out += fmt::format("\\x{{{:X}}}", *code);
                    continue;
                }
            }
            // An escape is copied as a pair, so that `\[` does not open a class and `\(` does not
            // start a group.
            out += c;
            out += pattern[++i];
            continue;
        }
        if (c == '[') {
            in_class = true;
        } else if (c == ']') {
            in_class = false;
        } else if (!in_class && pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() &&
                   pattern[i + 3] != '=' && pattern[i + 3] != '!') {
            out += "(?P<";
            // Stops on "<", leaving the name to be copied as it stands. Lookbehinds, "(?<=" and
            // "(?<!", are excluded above and reach RE2 unchanged.
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

PatternSet::PatternSet() = default;
// Defined here because destroying the map's pointers needs the complete `RE2` type, which the
// header only declares.
PatternSet::~PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;

std::expected<void, std::string> PatternSet::add(const std::string& pattern) {
    if (compiled_.contains(pattern)) {
        return {};
    }
    auto compiled = compile(pattern);
    if (!compiled) {
        return std::unexpected(std::move(compiled.error()));
    }
    // Keyed by the original spelling, which is what `find` must be given.
    compiled_.emplace(pattern, std::move(*compiled));
    return {};
}

const re2::RE2* PatternSet::find(const std::string& pattern) const {
    auto found = compiled_.find(pattern);
    return found == compiled_.end() ? nullptr : found->second.get();
}

bool found_in(const re2::RE2& pattern, std::string_view text) {
    return RE2::PartialMatch(text, pattern);
}

std::expected<bool, std::string> found_in(const std::string& pattern, std::string_view text) {
    auto compiled = compile(pattern);
    if (!compiled) {
        return std::unexpected(std::move(compiled.error()));
    }
    return found_in(**compiled, text);
}

}  // namespace tavrin_core::domain::structured
