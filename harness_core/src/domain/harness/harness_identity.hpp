#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_core::domain::harness {

struct HarnessDescriptor;

// The refusal of a stored text that is no harness identity.
struct HarnessIdentityError {
    // "expected a harness id, optionally qualified by `:<variant>` (`{ids}`;
    // variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})", the ids in registry order.
    std::string message() const;
};

// A harness named as `<id>` or `<id>:<variant>`: a registry id, optionally
// qualified by a variant name. Holds the text exactly as written.
class HarnessIdentity {
public:
    // The identity, whose text is `text` unchanged, when the part before the
    // first `:` is a registry id and the part after it, if any, a valid
    // variant name (so a second `:` makes it invalid); otherwise nothing.
    static std::optional<HarnessIdentity> parse(std::string_view text);

    // The part of an identity text after its first `:`, or nothing. Does not
    // validate.
    static std::optional<std::string_view> variant(std::string_view text);

    // The registry entry of an identity text's id part (before the first
    // `:`). The text must have been parsed: an unknown id stops the program
    // as a broken internal invariant.
    static const HarnessDescriptor& descriptor(std::string_view text);

    const HarnessDescriptor& descriptor() const { return descriptor(text_); }
    const std::string& text() const { return text_; }

    bool operator==(const HarnessIdentity&) const = default;

private:
    explicit HarnessIdentity(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// Parses each selected text, keeping the order. The texts were validated by
// the selection; one that does not parse stops the program as a broken
// internal invariant.
std::vector<HarnessIdentity> parse_selected_identities(std::span<const std::string> selected);

}  // namespace tavrin_core::domain::harness
