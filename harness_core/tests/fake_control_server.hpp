/*
 * Plays a scripted HTTP control server whose event streams advance as prompts come in. Requests
 * reach serve, which picks an answer from the path alone. take_prompt counts prompts, and
 * stream_events waits on that count before it sends the next group of events; the two run for
 * different connections and meet through mutex_, changed_, prompts_ and stopping_. Calling stop,
 * or destroying the object, wakes streams that are waiting so that they can return.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "local_http_server.hpp"

// A control server of either dialect for tests: answers the health probe,
// opens sessions, takes prompts and permission answers, and streams the
// events its script gives, the events of prompt N once prompt N arrived.
class FakeControlServer {
public:
    struct Script {
        std::vector<std::string> before_prompt{};             // sent as soon as one subscribes
        std::vector<std::vector<std::string>> per_prompt{};  // sent once that prompt arrived
        std::vector<int> prompt_status{};                    // by prompt; 200 when not given
        bool close_after_script = false;  // end the stream after the last scripted events
        int event_status = 200;
        int session_status = 200;
        std::string session_body = R"({"id":"ses_1"})";
        std::string log_path{};  // every request is appended here as "METHOD path body"
    };

    explicit FakeControlServer(Script script, std::uint16_t port = 0)
        : script_(std::move(script)),
          server_([this](const LocalHttpServer::Request& request, platform::net::TcpStream& stream) {
              serve(request, stream);
          },
                  port)
    {
    }
    FakeControlServer(const FakeControlServer&) = delete;
    FakeControlServer& operator=(const FakeControlServer&) = delete;
    ~FakeControlServer() { stop(); }

    std::uint16_t port() const { return server_.port(); }
    std::vector<LocalHttpServer::Request> requests() const { return server_.requests(); }

    // Ends every open event stream.
    void stop()
    {
        // The flag changes under the mutex so that a stream cannot test it, miss the notification
        // and then sleep on.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    static void send_event(platform::net::TcpStream& stream, const std::string& payload)
    {
        const std::string line = "data: " + payload + "\n\n";
        char size[32];
        // Chunked encoding wants the byte count in hexadecimal before the data. The payload {}
        // gives a 10-byte line, sent as a chunk of size a.
        std::snprintf(size, sizeof size, "%zx\r\n", line.size());
        (void)stream.write_all(size + line + "\r\n");
    }

    void serve(const LocalHttpServer::Request& request, platform::net::TcpStream& stream)
    {
        if (!script_.log_path.empty()) {
            // Keeps the log lines of simultaneous requests from mixing.
            const std::lock_guard lock(mutex_);
            std::ofstream(script_.log_path, std::ios::app) << request.method << ' ' << request.path << ' '
                                                           << request.body << '\n';
        }
        const std::string& path = request.path;
        // The first match wins, so the order of these tests matters: a path holding both
        // /permission and /event is answered as a permission.
        if (path.find("/permission") != std::string::npos) {
            LocalHttpServer::answer(stream, 200, "{}");
        } else if (path.ends_with("/prompt") || path.find("/agent?") != std::string::npos) {
            take_prompt(stream);
        } else if (path.find("/event") != std::string::npos) {
            stream_events(stream);
        } else if (path.find("/sessions?") != std::string::npos) {
            LocalHttpServer::answer(stream, 200, R"({"id":"ses_1"})");
        } else if (path == "/api/session" || path == "/v1/workspaces") {
            LocalHttpServer::answer(stream, script_.session_status, script_.session_body);
        } else {
            // Paths matched by none of the tests, a health probe among them, get an empty success.
            LocalHttpServer::answer(stream, 200, "{}");
        }
    }

    void take_prompt(platform::net::TcpStream& stream)
    {
        std::size_t index = 0;
        {
            const std::lock_guard lock(mutex_);
            // The index counts from zero, so the first prompt takes index 0 and leaves prompts_ at
            // 1. The count rises before the status is looked up, so a prompt answered with an
            // error still releases its events.
            index = prompts_++;
            changed_.notify_all();
        }
        const int status = index < script_.prompt_status.size() ? script_.prompt_status[index] : 200;
        LocalHttpServer::answer(stream, status, status == 200 ? "{}" : " boom ");
    }

    void stream_events(platform::net::TcpStream& stream)
    {
        if (script_.event_status != 200) {
            LocalHttpServer::answer(stream, script_.event_status, "no");
            return;
        }
        (void)stream.write_all(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (const auto& event : script_.before_prompt) {
            send_event(stream, event);
        }
        for (std::size_t i = 0; i < script_.per_prompt.size(); ++i) {
            {
                std::unique_lock lock(mutex_);
                // Group i needs more than i prompts: group 1 waits for the second. Testing the
                // count also covers a prompt that came before the client subscribed. The lock ends
                // with this block, so sending does not hold up other requests.
                changed_.wait(lock, [&] { return stopping_ || prompts_ > i; });
                if (stopping_) {
                    return;
                }
            }
            for (const auto& event : script_.per_prompt[i]) {
                send_event(stream, event);
            }
        }
        if (script_.close_after_script) {
            return;
        }
        std::unique_lock lock(mutex_);
        // Holds the stream open after its last event, so the client sees a quiet connection
        // instead of an end.
        changed_.wait(lock, [&] { return stopping_; });
    }

    Script script_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t prompts_ = 0;
    bool stopping_ = false;
    LocalHttpServer server_;  // last: its threads stop before the rest goes
};
