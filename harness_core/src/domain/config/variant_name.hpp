#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin_core::domain::config {

// The name of a harness variant: 1 to 64 bytes, an ASCII letter or digit
// first, then ASCII letters, digits, `_` or `-`. Case is kept as written.
class VariantName {
public:
    // Fails with "invalid harness variant name `{}`; expected {}" (the text,
    // then the rule's pattern).
    static std::expected<void, std::string> check(std::string_view text);
    // Returns the name, or the message of `check`.
    static std::expected<VariantName, std::string> parse(std::string_view text);

    const std::string& text() const { return text_; }

    // Byte order of the texts.
    auto operator<=>(const VariantName&) const = default;

private:
    explicit VariantName(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace tavrin_core::domain::config
