/*
 * Runs the HTTP client against a scripted local server and checks the bytes it sends and how it
 * reads the answer. One half drives `round_trip`, which sends a request and returns a whole
 * response or an error of some `IoErrorKind`. The other half opens a subscription with
 * `subscribe`, which connects, writes the request and hands the socket to an `EventStream`;
 * repeated `next()` calls then yield events, idle steps and finally a close, refusal or failure.
 * Handlers made by `writes` control how an answer is split into reads and when the connection
 * ends. Handlers that loop on a `done` flag run until the test sets it.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "domain/http/http_request.hpp"
#include "io/http/event_stream.hpp"
#include "io/http/exchange.hpp"
#include "json/parse.hpp"
#include "local_http_server.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::domain::http;
using tavrin_core::io::IoErrorKind;
using tavrin_core::io::http::EventStream;
using tavrin_core::io::http::round_trip;
using platform::net::TcpStream;

namespace {

ServerEndpoint endpoint_of(const LocalHttpServer& server, std::chrono::nanoseconds timeout = 30s)
{
    return ServerEndpoint{TcpDial{server.port()}, timeout};
}

// A handler that writes `pieces` one after the other, pausing between them so
// they arrive in separate reads, then closes.
LocalHttpServer::Handler writes(std::vector<std::string> pieces)
{
    // `pieces` is captured by value because the handler outlives this call.
    return [pieces](const LocalHttpServer::Request&, TcpStream& stream) {
        for (const auto& piece : pieces) {
            // A failed write ends the handler early. That happens when the client has already
            // given up and closed, as it may in the cases that send more than a reader will hold.
            if (!stream.write_all(piece)) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
}

// Compares whole requests as text, so header order, spacing and line endings are all pinned. A GET
// without a body still carries a `Content-Type` and `Content-Length: 0`.
TEST(HttpExchange, WritesTheExactRequestBytes)
{
    LocalHttpServer server([](const auto&, TcpStream& stream) { LocalHttpServer::answer(stream, 200, "{}"); });
    const auto post = HttpRequest::build(HttpMethod::post, "/v1/workspaces/w/agent?client_id=c",
                                         *platform::json::parse(R"({"prompt":"hi","n":1})"));
    ASSERT_TRUE(round_trip(endpoint_of(server), post));
    // The first exchange has finished before this one starts, so `requests[0]` is the POST and
    // `requests[1]` the GET.
    ASSERT_TRUE(round_trip(endpoint_of(server), HttpRequest::build(HttpMethod::get, "/api/event")));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const std::string common = "Accept: text/event-stream, application/json\r\nContent-Type: application/json\r\n";
    // `{"prompt":"hi","n":1}` is 21 bytes, which is the expected length. The keys stay in the
    // order they were parsed in, not sorted: `prompt` comes before `n`.
    EXPECT_EQ(requests[0].raw, "POST /v1/workspaces/w/agent?client_id=c HTTP/1.1\r\n" + host + common +
                                   "Content-Length: 21\r\nConnection: close\r\n\r\n{\"prompt\":\"hi\",\"n\":1}");
    EXPECT_EQ(requests[1].raw,
              "GET /api/event HTTP/1.1\r\n" + host + common + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // A unix-socket dial has no port to put into the Host line. The first 60 characters are the 50
    // of the request line with its CRLF, the 6 of `Host: ` and the first 4 of the host name.
    EXPECT_EQ(tavrin_core::io::http::request_head(post, UnixSocketDial{"/run/s.sock"}).substr(0, 60),
              "POST /v1/workspaces/w/agent?client_id=c HTTP/1.1\r\nHost: loca");
}

// A body ends in one of three ways: at its declared length, at the zero-size chunk, or at the
// close when the head declares neither. An error status such as 404 is still a successful round
// trip, with the status left for the caller to judge.
TEST(HttpExchange, ReadsEachFramingToItsEnd)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
        StatusCode status;
    };
    // The pieces break in awkward places on purpose. In the chunked case `5` announces `hello`,
    // which arrives as `hel` and `lo`, and `6;x=y` announces ` world` with an extension that must
    // be skipped. In the UTF-8 case the length counts the 2 raw bytes on the wire, while the
    // decoded body is 4 bytes long, since the bad byte becomes a three-byte replacement character.
    const std::vector<Case> cases{
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, "hello", 200},
        {"surplus bytes after the length are dropped", {"HTTP/1.1 201 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, "ok",
         201},
        {"chunked in pieces",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n6;x=y\r\n world\r\n", "0\r\n\r\n"},
         "hello world",
         200},
        {"until close", {"HTTP/1.1 404 Not Found\r\n\r\nno ", "such thing"}, "no such thing", 404},
        {"invalid UTF-8 is replaced", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na\xFF"}, "a\xEF\xBF\xBD", 200},
    };
    for (const auto& c : cases) {
        LocalHttpServer server(writes(c.pieces));
        auto response = round_trip(endpoint_of(server), HttpRequest::build(HttpMethod::get, "/"));
        // The streamed text is evaluated only when the assertion fails, so `error()` is not called
        // on a response that succeeded.
        ASSERT_TRUE(response) << c.name << ": " << response.error().message;
        EXPECT_EQ(response->body, c.body) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
    }
}

TEST(HttpExchange, ACompleteBodyNeedsNoCloseFromTheServer)
{
    // The server keeps its side open until the client has gone: a client
    // that waited for more would run into the short time-out instead.
    for (const std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
                                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}) {
        LocalHttpServer server([answer](const auto&, TcpStream& stream) {
            (void)stream.write_all(answer);
            // This read blocks until the client closes its side, which keeps the handler, and with
            // it the connection, open.
            char byte = 0;
            (void)stream.read(std::span(&byte, 1));
        });
        auto response = round_trip(endpoint_of(server, 20s), HttpRequest::build(HttpMethod::get, "/"));
        ASSERT_TRUE(response) << answer << ": " << response.error().message;
    }
}

// The kind separates two situations. `invalid_data` means the bytes are not usable HTTP or exceed
// a limit; `unexpected_eof` means the head was good but the connection closed before the declared
// body was complete.
TEST(HttpExchange, ABrokenAnswerIsAnErrorNeverAHang)
{
    const std::string cannot_read = "the control server's answer cannot be read: ";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        IoErrorKind kind;
        std::string message;
    };
    // The sizes sit just where a limit has to act: 70000 bytes without a blank line pass the 65536
    // allowed for a head, and 8388609 body bytes are one more than a reader holds. The
    // 9999999-byte body is refused from its header alone, as the server never sends any of it. In
    // the two cut-short cases 10 bytes are declared, as hex `a` and as decimal `10`, and 3 arrive.
    const std::vector<Case> cases{
        {"closed before a head", {"HTTP/1.1 200"}, IoErrorKind::invalid_data,
         "the control server answered something that is not an HTTP response"},
        {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, IoErrorKind::invalid_data,
         cannot_read + "its first line is not an HTTP status line"},
        {"head too long", {std::string(70000, 'x')}, IoErrorKind::invalid_data,
         cannot_read + "no blank line ended its head within 65536 bytes"},
        {"declared body too large", {"HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\n\r\n"},
         IoErrorKind::invalid_data,
         cannot_read + "it declared a 9999999-byte body, past the 8388608 bytes a reader will hold"},
        {"body too large until close", {"HTTP/1.1 200 OK\r\n\r\n", std::string(8388609, 'b')},
         IoErrorKind::invalid_data,
         "the control server's answer passed the 8388608 bytes a reader will hold without ending"},
        {"broken chunk framing", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "nothex\r\n"},
         IoErrorKind::invalid_data,
         cannot_read +
             "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing"},
        {"closed mid-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\nabc"},
         IoErrorKind::unexpected_eof,
         "the control server's answer was cut short: it closed before the body it declared had arrived"},
        {"closed inside a length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         IoErrorKind::unexpected_eof,
         "the control server's answer was cut short: it closed before the body it declared had arrived"},
    };
    for (const auto& c : cases) {
        LocalHttpServer server(writes(c.pieces));
        auto response = round_trip(endpoint_of(server), HttpRequest::build(HttpMethod::get, "/"));
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind, c.kind) << c.name;
        EXPECT_EQ(response.error().message, c.message) << c.name;
    }
}

TEST(HttpExchange, ASilentServerRunsIntoTheReadTimeOut)
{
    // Declared before the server so that it is destroyed after it: the handler holds a reference
    // to this flag.
    std::atomic<bool> done{false};
    LocalHttpServer server([&done](const auto&, TcpStream&) {
        while (!done) {
            std::this_thread::sleep_for(10ms);
        }
    });
    auto response = round_trip(endpoint_of(server, 100ms), HttpRequest::build(HttpMethod::get, "/"));
    // Must come before the first assertion that can return from the test, or the handler would
    // keep looping.
    done = true;
    ASSERT_FALSE(response);
    // A time-out shares its opening words with a connection that closed early, so the kind is what
    // tells the two apart.
    EXPECT_EQ(response.error().kind, IoErrorKind::timed_out);
    EXPECT_TRUE(response.error().message.starts_with("the control server's answer was cut short: "))
        << response.error().message;
}

TEST(HttpExchange, UnreachableServers)
{
    auto unix_socket = round_trip(ServerEndpoint{UnixSocketDial{"/tmp/x.sock"}, 1s},
                                  HttpRequest::build(HttpMethod::get, "/"));
    ASSERT_FALSE(unix_socket);
    EXPECT_EQ(unix_socket.error().kind, IoErrorKind::unsupported);
    EXPECT_EQ(unix_socket.error().message, "unix-socket control servers are not available on this platform");

    // Stays in scope across the dial below, which has to find nobody listening on this port.
    const test_support::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    auto refused = round_trip(ServerEndpoint{TcpDial{closed.port()}, 1s}, HttpRequest::build(HttpMethod::get, "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::os);
    // Just the marker is checked, because the number and wording of a refused connection differ
    // between systems.
    EXPECT_NE(refused.error().message.find("(os error"), std::string::npos);
}

// Opens a subscription to `server` whose reads wait at most `timeout`.
EventStream subscribe(const LocalHttpServer& server, std::chrono::nanoseconds timeout = 20s)
{
    // The same address goes to `connect` and to `write_request`, which needs it for the Host line.
    // The response head is not read here, so a refusal or a bad head shows up in the first
    // `next()`.
    const DialAddress address = TcpDial{server.port()};
    auto socket = tavrin_core::io::http::connect(address, timeout);
    EXPECT_TRUE(socket);
    EXPECT_TRUE(tavrin_core::io::http::write_request(*socket, HttpRequest::build(HttpMethod::get, "/api/event"),
                                                     address));
    return EventStream(std::move(*socket));
}

// Collects steps up to and including the first one that is neither an event nor an idle step. The
// cap of 100 keeps a stream that never ends from hanging the test. The result holds at least one
// step, so `back()` is valid on it.
std::vector<StreamStep> steps_until_end(EventStream& stream)
{
    std::vector<StreamStep> steps;
    for (int i = 0; i < 100; ++i) {
        steps.push_back(stream.next());
        if (!std::holds_alternative<StreamEvent>(steps.back()) && !std::holds_alternative<StreamIdle>(steps.back())) {
            break;
        }
    }
    return steps;
}

// Two `data:` lines in a row make two events here; they are not joined into one. Comments, blank
// lines and a `data:` line without content yield nothing. The server closes without a zero-size
// chunk, and that still counts as a normal close.
TEST(EventStream, DeliversEachDataLineThenTheClose)
{
    LocalHttpServer server(writes({
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n",
        "1c\r\ndata: {\"type\":\"a\"}\n\n: ping\n\r\n",
        "14\r\ndata: one\ndata: two\n\r\n",
        "8\r\ndata:\n\n\n\r\n",
    }));
    auto stream = subscribe(server);
    EXPECT_EQ(steps_until_end(stream),
              (std::vector<StreamStep>{StreamEvent{R"({"type":"a"})"}, StreamEvent{"one"}, StreamEvent{"two"},
                                       StreamClosed{}}));
}

// The declared 3 bytes would cover just `dat`, yet both events must arrive: a subscription runs
// until the server closes.
TEST(EventStream, AContentLengthDoesNotEndTheStream)
{
    LocalHttpServer server(
        writes({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndata: a\n", "data: b\n"}));
    auto stream = subscribe(server);
    EXPECT_EQ(steps_until_end(stream),
              (std::vector<StreamStep>{StreamEvent{"a"}, StreamEvent{"b"}, StreamClosed{}}));
}

TEST(EventStream, ARefusedSubscriptionIsNotReadFurther)
{
    LocalHttpServer server(writes({"HTTP/1.1 401 Unauthorized\r\n\r\ndata: never\n"}));
    auto stream = subscribe(server);
    // The status decides the first step, even though a well-formed data line follows the head.
    EXPECT_EQ(stream.next(), StreamStep{StreamRefused{401}});
}

// An idle step is not an end: the same stream can be asked again and still delivers what comes
// later.
TEST(EventStream, AQuietStreamIsIdleAfterEachTimeOut)
{
    std::atomic<bool> done{false};
    LocalHttpServer server([&done](const auto&, TcpStream& stream) {
        (void)stream.write_all("HTTP/1.1 200 OK\r\n\r\n");
        while (!done) {
            std::this_thread::sleep_for(10ms);
        }
        (void)stream.write_all("data: late\n");
    });
    auto stream = subscribe(server, 50ms);
    EXPECT_EQ(stream.next(), StreamStep{StreamIdle{}});
    EXPECT_EQ(stream.next(), StreamStep{StreamIdle{}});
    done = true;
    StreamStep step = stream.next();
    // The handler notices `done` up to 10ms late and the reads wait 50ms, so more idle steps may
    // come before the event.
    while (std::holds_alternative<StreamIdle>(step)) {
        step = stream.next();
    }
    EXPECT_EQ(step, StreamStep{StreamEvent{"late"}});
}

TEST(EventStream, UnreadableStreamsFail)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string message;
    };
    // An unreadable length fails the stream although a readable one would not end it, because the
    // head as a whole has to parse. The endless event has no newline: its 6 bytes of `data: ` and
    // 8388608 more pass the limit before a line is complete.
    const std::vector<Case> cases{
        {"bad head", {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"},
         "it declared a Content-Length no reader can frame a body from (`x`)"},
        {"broken chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "q\r\n"},
         "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing"},
        {"an endless event", {"HTTP/1.1 200 OK\r\n\r\n", "data: " + std::string(8388608, 'e')},
         "one event passed the 8388608 bytes a reader will hold without ending"},
    };
    for (const auto& c : cases) {
        LocalHttpServer server(writes(c.pieces));
        auto stream = subscribe(server);
        const auto steps = steps_until_end(stream);
        // `get_if` gives null when the last step is of another kind, so the assertion below has to
        // come before the message is read.
        const auto* failed = std::get_if<StreamFailed>(&steps.back());
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_EQ(failed->error.message(), c.message) << c.name;
    }
}

}  // namespace
