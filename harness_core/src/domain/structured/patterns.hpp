#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace tavrin_core::domain::structured {

// `pattern` in RE2's syntax where the regular expressions of JSON Schema
// (ECMA-262) only spell the same thing differently: "\uXXXX" (and a
// surrogate pair of them) becomes "\x{…}", a named group "(?<name>" becomes
// "(?P<name>". Anything else is left to RE2 to accept or refuse.
std::string to_re2_syntax(std::string_view pattern);

// The regular expressions of one schema, compiled once. RE2 matches in time
// linear in the text and without recursion, so an answer of any length can
// be checked. Read-only once built, so validations may share it.
class PatternSet {
public:
    PatternSet();
    ~PatternSet();
    PatternSet(PatternSet&&) noexcept;
    PatternSet& operator=(PatternSet&&) noexcept;

    // Compiles `pattern` unless already present; fails with RE2's reason
    // when RE2 cannot express it.
    std::expected<void, std::string> add(const std::string& pattern);

    // The compiled `pattern`; null when it was never added.
    const re2::RE2* find(const std::string& pattern) const;

private:
    std::unordered_map<std::string, std::unique_ptr<const re2::RE2>> compiled_;
};

// Whether `text` holds a match of `pattern` anywhere (patterns are not
// anchored).
bool found_in(const re2::RE2& pattern, std::string_view text);

// As `found_in` for a pattern compiled on the spot; fails with RE2's reason.
std::expected<bool, std::string> found_in(const std::string& pattern, std::string_view text);

}  // namespace tavrin_core::domain::structured
