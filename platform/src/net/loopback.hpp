#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "os/error.hpp"
#include "os/unique_fd.hpp"

namespace platform::net {

// A connected TCP stream on the loopback interface. Only 127.0.0.1 is ever
// dialled or listened on: the peers are servers this machine's user runs.
//
// Owns its socket, which closes when the stream goes. One thread reads and
// writes a stream at a time.
class TcpStream {
public:
    // Connects to 127.0.0.1 on `port`, blocking until the connection is made
    // or refused. Fails with the OS error (a closed port gives ECONNREFUSED).
    static std::expected<TcpStream, OsError> connect_loopback(std::uint16_t port);

    // Limits how long one read, or one write, may block; a zero duration
    // removes the limit. Fails with the OS error.
    std::expected<void, OsError> set_read_timeout(std::chrono::nanoseconds timeout);
    std::expected<void, OsError> set_write_timeout(std::chrono::nanoseconds timeout);

    // Reads at most `buffer.size()` bytes; 0 means the peer closed its side.
    // Interrupted reads are repeated. A read that waited its whole time-out
    // fails with EAGAIN (see is_timeout).
    std::expected<std::size_t, OsError> read(std::span<char> buffer);

    // Writes all of `bytes`, repeating partial and interrupted writes. A
    // write that takes no byte fails with "failed to write whole buffer" and
    // the code 0.
    std::expected<void, OsError> write_all(std::string_view bytes);

    // Closes the sending side; the peer reads the end of the stream.
    void shutdown_write();

    int fd() const { return fd_.get(); }

private:
    explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
    friend class TcpListener;
    UniqueFd fd_;
};

// A listening TCP socket on 127.0.0.1.
class TcpListener {
public:
    // Listens on 127.0.0.1 at `port`; port 0 lets the system pick a free
    // one. Fails with the OS error.
    static std::expected<TcpListener, OsError> bind_loopback(std::uint16_t port = 0);

    // The port the socket listens on. Fails with the OS error.
    std::expected<std::uint16_t, OsError> local_port() const;

    // Waits for the next connection. Fails with the OS error.
    std::expected<TcpStream, OsError> accept();

    int fd() const { return fd_.get(); }

private:
    explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// True for the error of a read or write that ran out its time-out (or would
// have blocked).
bool is_timeout(const OsError& error);

}  // namespace platform::net
