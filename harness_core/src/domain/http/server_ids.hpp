#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_core::domain::http {

// Accepts an id a control server gave us when it can go into a URL path
// unescaped: 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and
// not dots alone (which would name "." or ".."). Otherwise the message
// "`{}` is not a usable id (empty or over 128 characters)", "`{}` carries
// characters no id may put in a path" or "`{}` traverses rather than names a
// resource".
std::expected<std::string, std::string> check_path_id(std::string_view id);

// Accepts a client id when it can go into a query string unescaped: 1 to 128
// bytes of ASCII letters, digits and "-". Otherwise "`{}` is not a usable
// client id" or "`{}` carries characters no query parameter may hold".
std::expected<std::string, std::string> check_client_id(std::string_view id);

// The id in the body of a creation answer: the member "id" of the member
// "data" when there is one, else of the answer itself; nothing when the body
// is not JSON or that id is missing or not a usable path id.
std::optional<std::string> created_id(std::string_view body);

// The two halves of a model name "provider/id".
struct ModelRef {
    std::string provider;
    std::string id;

    bool operator==(const ModelRef&) const = default;
};

// `model` split at its first "/" when both halves are non-empty (the id may
// hold further slashes); nothing otherwise.
std::optional<ModelRef> split_model(std::string_view model);

}  // namespace tavrin_core::domain::http
