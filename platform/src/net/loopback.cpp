#include "net/loopback.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform::net {
namespace {

// Port and address go in network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90 on
// any host.
sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::expected<UniqueFd, OsError> open_socket()
{
    // Close-on-exec is set as the socket is made, leaving no moment in which another thread's fork
    // and exec could pass it to a child.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(os_error(errno));
    }
    return fd;
}

std::expected<void, OsError> set_timeout(int fd, int option, std::chrono::nanoseconds timeout)
{
    // Rounds up, because a zero timeval means no limit: 1 ns becomes 1 µs rather than 0. For
    // example, 1'500'000'001 ns gives 1'500'001 µs, split into 1 s and 500'001 µs.
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

std::expected<void, OsError> wait_connected(int fd)
{
    pollfd entry{fd, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    // Writable only means the attempt is over, failed or not. SO_ERROR holds its outcome, which
    // arrives in `error` and not in errno.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (error != 0) {
        return std::unexpected(os_error(error));
    }
    return {};
}

}  // namespace

std::expected<TcpStream, OsError> TcpStream::connect_loopback(std::uint16_t port)
{
    auto fd = open_socket();
    if (!fd) {
        return std::unexpected(fd.error());
    }
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
        // An interrupted connect goes on in the background: wait until the
        // socket is writable, then read how the connection ended.
        if (auto done = wait_connected(fd->get()); !done) {
            return std::unexpected(done.error());
        }
    }
    return TcpStream(std::move(*fd));
}

std::expected<void, OsError> TcpStream::set_read_timeout(std::chrono::nanoseconds timeout)
{
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

std::expected<void, OsError> TcpStream::set_write_timeout(std::chrono::nanoseconds timeout)
{
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

std::expected<std::size_t, OsError> TcpStream::read(std::span<char> buffer)
{
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
}

// The write time-out bounds each send, not the whole call. After a failure, the peer may already
// have been sent a first part of `bytes`.
std::expected<void, OsError> TcpStream::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
        // process by default; with it, send fails with EPIPE.
        const ssize_t written = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (written == 0) {
            // A return of 0 sets no errno, so the error is built by hand.
            return std::unexpected(OsError{0, "failed to write whole buffer"});
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void TcpStream::shutdown_write()
{
    ::shutdown(fd_.get(), SHUT_WR);
}

std::expected<TcpListener, OsError> TcpListener::bind_loopback(std::uint16_t port)
{
    auto fd = open_socket();
    if (!fd) {
        return std::unexpected(fd.error());
    }
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd->get(), SOMAXCONN) != 0) {
        return std::unexpected(os_error(errno));
    }
    return TcpListener(std::move(*fd));
}

// Asks the kernel for the bound address, so it gives the real port even after binding to port 0.
std::expected<std::uint16_t, OsError> TcpListener::local_port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(os_error(errno));
    }
    return ntohs(address.sin_port);
}

std::expected<TcpStream, OsError> TcpListener::accept()
{
    for (;;) {
        // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
        // here again.
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return TcpStream(UniqueFd(fd));
        }
        if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
}

bool is_timeout(const OsError& error)
{
    return error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT;
}

}  // namespace platform::net
