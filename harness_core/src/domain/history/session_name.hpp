#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// A session name already in slug form: non-empty and equal to its own slug.
class SessionName {
public:
    // The name, or nothing when `text` is not its own slug (upper case, `_`,
    // doubled or outer `-`, non-ASCII, empty).
    static std::optional<SessionName> parse(std::string_view text);

    // Reads a JSON string that `parse` accepts; fails with "must be a
    // non-empty session name of lowercase ASCII letters and digits joined by
    // single dashes", or with the type error ("a string").
    static std::expected<SessionName, platform::json::Error> read(platform::json::Source& in);

    const std::string& text() const { return text_; }

    bool operator==(const SessionName&) const = default;

private:
    explicit SessionName(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace tavrin_core::domain::history
