/*
 * Builds requests whose JSON body is turned into text up front; with no body given the member
 * stays empty, which keeps it distinct from a JSON null.
 */
#include "domain/http/http_request.hpp"

#include "json/writer.hpp"

namespace tavrin_core::domain::http {

std::string_view method_text(HttpMethod method)
{
    return method == HttpMethod::get ? "GET" : "POST";
}

HttpRequest HttpRequest::build(HttpMethod method, std::string path, std::optional<platform::json::Value> body)
{
    HttpRequest request;
    request.path = std::move(path);
    request.method = method;
    if (body) {
        request.body = platform::json::dump(*body);
    }
    return request;
}

}  // namespace tavrin_core::domain::http
