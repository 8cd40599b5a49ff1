#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::domain::harness {

// A harness named as `<id>` or `<id>:<variant>`: a registry id, optionally
// qualified by a variant name.
class HarnessIdentity {
public:
    // The identity, whose text is `text` unchanged, when the part before the
    // first `:` is a registry id and the part after it, if any, a valid
    // variant name; otherwise nothing.
    static std::optional<HarnessIdentity> parse(std::string_view text);

    // The part of an identity text after its first `:`, or nothing.
    static std::optional<std::string_view> variant(std::string_view text);

    const std::string& text() const { return text_; }

private:
    explicit HarnessIdentity(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace tavrin_core::domain::harness
