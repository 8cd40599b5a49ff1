#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <variant>

namespace tavrin_core::domain::http {

// A control server listening on 127.0.0.1 at `port`.
struct TcpDial {
    std::uint16_t port = 0;
    bool operator==(const TcpDial&) const = default;
};

// A control server listening on a unix-domain socket.
struct UnixSocketDial {
    std::filesystem::path path;
    bool operator==(const UnixSocketDial&) const = default;
};

// Where a control server is reached.
using DialAddress = std::variant<TcpDial, UnixSocketDial>;

// A control server and how long one read, or one write, of an exchange with
// it may block.
struct ServerEndpoint {
    DialAddress address;
    std::chrono::nanoseconds timeout{};

    bool operator==(const ServerEndpoint&) const = default;
};

}  // namespace tavrin_core::domain::http
