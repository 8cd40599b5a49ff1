#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_core::domain::config {

// A byte range [begin, end) of a configuration file's text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const Span&) const = default;
};

// The one error of reading a configuration file: its message, where it points
// (filled in by the enclosing reader when the raising one could not know), the
// keys from the document root down to the fault, and, once the file-level entry
// has attached it, the source text used to show the offending line.
struct TomlError {
    std::string message;
    std::optional<Span> span;
    std::vector<std::string> key_path;
    std::optional<std::string> source;

    // Gives the error `span` unless it already points somewhere.
    TomlError& at_if_unplaced(Span where);
    // Puts `key` in front of the key path, as the error leaves that table.
    TomlError& under_key(std::string key);

    // Returns the text shown to the user, every line ended by a line feed:
    // with a span and a source, the header with line and column, the source
    // line with its caret marks, then the message; otherwise the message and,
    // when there is a key path, a line "in `a.b`". A line that assigns a
    // value to a secret-named variable shows that value as `[masked]`
    // (`platform::text::assigned_secret`), in the message too; marks that
    // point into the value stand under the mask.
    std::string render() const;
};

template <typename T>
using TomlResult = std::expected<T, TomlError>;

// Builds an error holding `message` and no position yet.
TomlError toml_error(std::string message);
// Builds an error holding `message` that points at `where`.
TomlError toml_error(std::string message, Span where);

}  // namespace tavrin_core::domain::config
