/*
 * The constructor binds the port and starts one acceptor thread, which gives each connection a
 * thread that reads a request, records it and calls the handler. A mutex guards the list of
 * threads and the recorded requests, while an atomic flag tells the acceptor to stop. Handlers for
 * different connections can run at the same time, so whatever they share needs its own protection.
 * Destruction ends the acceptor first and then waits for every connection, so each handler has to
 * return by itself.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.hpp"

// A scripted HTTP server on 127.0.0.1 for tests. Each connection is served
// on a thread of its own: the request (head and Content-Length body) is read,
// recorded, and handed to the handler, which writes whatever answer the test
// wants and returns; the connection then closes.
class LocalHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string raw;  // every byte received
    };
    using Handler = std::function<void(const Request&, platform::net::TcpStream&)>;

    // Listens on `port`, or a port the system picks.
    explicit LocalHttpServer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler))
    {
        auto listener = platform::net::TcpListener::bind_loopback(port);
        // If the bind fails, no thread starts and `port()` stays 0, which a test can check.
        if (listener) {
            port_ = listener->local_port().value_or(0);
            // The listener has to be in place before the thread starts, since `accept_loop` uses
            // it at once.
            listener_.emplace(std::move(*listener));
            acceptor_ = std::thread([this] { accept_loop(); });
        }
    }
    // The running threads hold `this`, so the object must stay where it is; deleting the copy also
    // rules out a move.
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;
    ~LocalHttpServer()
    {
        // Set before the wake-up connection. In the other order the acceptor could take that
        // connection for a real one and then block in `accept` again.
        stopping_ = true;
        // Wakes the acceptor, which then sees the flag.
        (void)platform::net::TcpStream::connect_loopback(port_);
        if (acceptor_.joinable()) {
            // Once the acceptor is gone no thread can be added, so the list taken below is
            // complete.
            acceptor_.join();
        }
        std::vector<std::thread> threads;
        {
            // The list is taken under the lock but joined outside it, because `serve` needs the
            // same mutex to record its request and would otherwise deadlock.
            const std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::uint16_t port() const { return port_; }

    std::vector<Request> requests() const
    {
        // Returns a copy, so the caller can look through it while other requests still arrive.
        const std::lock_guard lock(mutex_);
        return requests_;
    }

    // Writes a whole answer with a Content-Length.
    static void answer(platform::net::TcpStream& stream, int status, const std::string& body)
    {
        (void)stream.write_all("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }

private:
    void accept_loop()
    {
        for (;;) {
            auto stream = listener_->accept();
            // Checked before the stream is used, so the wake-up connection is dropped and not
            // served.
            if (stopping_) {
                return;
            }
            if (!stream) {
                continue;
            }
            const std::lock_guard lock(mutex_);
            // The closure owns the stream, so it lives as long as the thread does. `mutable` is
            // needed because `serve` takes it by non-const reference.
            connections_.emplace_back(
                [this, stream = std::move(*stream)]() mutable { serve(stream); });
        }
    }

    void serve(platform::net::TcpStream& stream)
    {
        Request request;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        // Reads until the head is complete and the announced body has arrived: a head of 60 bytes
        // with a length of 5 needs 65. Without a length, `wanted` stays 0 and the end of the head
        // is enough.
        while (head_end == std::string::npos || request.raw.size() < head_end + wanted) {
            auto got = stream.read(buffer);
            // A client that closes early leaves no record and never reaches the handler.
            if (!got || *got == 0) {
                return;
            }
            request.raw.append(buffer, *got);
            if (head_end == std::string::npos) {
                // Searches all bytes so far, since the blank line may be split across two reads.
                head_end = request.raw.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    head_end += 4;
                    const auto at = request.raw.find("Content-Length: ");
                    // The position test keeps the same words inside a body from being taken for
                    // the header.
                    if (at != std::string::npos && at < head_end) {
                        wanted = std::stoul(request.raw.substr(at + 16));
                    }
                }
            }
        }
        const auto first_space = request.raw.find(' ');
        request.method = request.raw.substr(0, first_space);
        // For `POST /v1 HTTP/1.1` the spaces are at 4 and 8, so the path starts at 5 and is 3
        // long.
        request.path = request.raw.substr(first_space + 1, request.raw.find(' ', first_space + 1) - first_space - 1);
        request.body = request.raw.substr(head_end);
        {
            // Recorded before the handler answers, so a client that has its answer can count on
            // finding the request in `requests()`. The lock ends with this block and is not held
            // while the handler runs.
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        handler_(request, stream);
    }

    Handler handler_;
    std::optional<platform::net::TcpListener> listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Mutable so that the const `requests()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<Request> requests_;
};
