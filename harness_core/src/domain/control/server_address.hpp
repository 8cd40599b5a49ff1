#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "domain/harness/control_shape.hpp"
#include "domain/http/dial_address.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::control {

using harness::ServerTransport;

// A server on standard input and output: nothing to dial.
struct StdioAddress {
    bool operator==(const StdioAddress&) const = default;
};
// A server on a unix-domain socket; the path is absolute.
struct UnixSocketAddress {
    std::filesystem::path path;
    bool operator==(const UnixSocketAddress&) const = default;
};
// A server on 127.0.0.1; the port is never 0.
struct TcpAddress {
    std::uint16_t port = 0;
    bool operator==(const TcpAddress&) const = default;
};

// Where a control server listens, as a launch declares it and the pool
// records it.
using ServerAddress = std::variant<StdioAddress, UnixSocketAddress, TcpAddress>;

// The kind of `address`.
ServerTransport address_kind(const ServerAddress& address);

// "Stdio", "UnixSocket" or "Tcp".
std::string_view transport_display(ServerTransport transport);

// The address an exchange dials: 127.0.0.1 on the port, or the socket's
// path. A stdio address fails with "a stdio server has no address to dial".
std::expected<http::DialAddress, std::string> dial_address(const ServerAddress& address);

// Reads an address from its JSON form: an object tagged by "transport"
// ("stdio", "unix-socket" with "path", "tcp" with "port"), members in any
// order, others ignored. Refuses a missing or unknown tag, a missing or
// repeated member, a port of 0 ("0 is not a dialable port") or past 65535,
// and a relative path ("`{}` is not an absolute path").
std::expected<ServerAddress, platform::json::Error> read_server_address(platform::json::Source& in);

// Writes the members of `address` ("transport" first) into an open object.
// A socket path that is not UTF-8 cannot be written: "path contains invalid
// UTF-8 characters".
std::expected<void, std::string> write_server_address(platform::json::ObjectWriter& object,
                                                      const ServerAddress& address);

// The text that stands for "{address}" in a launch's arguments: the port in
// decimal, the socket path, or nothing for stdio.
std::string address_text(const ServerAddress& address);

}  // namespace tavrin_core::domain::control
