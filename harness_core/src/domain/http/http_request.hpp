#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavrin_core::domain::http {

// The two methods a control server is asked with.
enum class HttpMethod : std::uint8_t { get, post };

// "GET" or "POST".
std::string_view method_text(HttpMethod method);

// An HTTP status number, shown as its decimal digits.
using StatusCode = std::uint16_t;

// One request to a control server.
struct HttpRequest {
    std::string path;                 // written as it is, query string included
    std::optional<std::string> body;  // compact JSON text; none for no body
    HttpMethod method = HttpMethod::get;

    // A request whose body, when `body` is given, is its compact JSON text
    // with members in their held order.
    static HttpRequest build(HttpMethod method, std::string path,
                             std::optional<platform::json::Value> body = std::nullopt);

    bool operator==(const HttpRequest&) const = default;
};

// What one exchange brought back: the body (invalid UTF-8 replaced) and the
// status, whatever it is.
struct HttpResponse {
    std::string body;
    StatusCode status = 0;

    bool operator==(const HttpResponse&) const = default;
};

}  // namespace tavrin_core::domain::http
