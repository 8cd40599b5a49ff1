#pragma once

#include <chrono>
#include <expected>

#include "domain/http/dial_address.hpp"
#include "domain/http/http_request.hpp"
#include "io/io_error.hpp"
#include "net/loopback.hpp"

namespace tavrin_core::io::http {

// Connects to a control server and sets both the read and the write
// time-out of the socket to `timeout`. A unix-socket address fails with
// "unix-socket control servers are not available on this platform" (kind
// unsupported); connect and time-out failures come with the OS text.
std::expected<platform::net::TcpStream, IoError> connect(const domain::http::DialAddress& address,
                                                        std::chrono::nanoseconds timeout);

// The exact bytes of `request`'s head for a server at `address`.
std::string request_head(const domain::http::HttpRequest& request, const domain::http::DialAddress& address);

// Writes `request` (its head, then its body) to `socket`. Fails with the OS
// error of the write.
std::expected<void, IoError> write_request(platform::net::TcpStream& socket, const domain::http::HttpRequest& request,
                                           const domain::http::DialAddress& address);

// One exchange on a connection of its own: connects, writes `request` and
// reads the answer until its framing is satisfied. Any status is a
// successful exchange. Fails when the connection cannot be made or written,
// when the answer is not HTTP, passes the reader limit, breaks its chunk
// framing or is cut short; never waits longer than the endpoint's time-out
// for one read.
std::expected<domain::http::HttpResponse, IoError> round_trip(const domain::http::ServerEndpoint& endpoint,
                                                             const domain::http::HttpRequest& request);

}  // namespace tavrin_core::io::http
