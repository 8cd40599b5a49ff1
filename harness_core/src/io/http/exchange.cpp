/*
 * Carries one HTTP/1.1 exchange with a control server over loopback TCP and holds the answer in
 * memory until it is complete. round_trip connects, writes the head and then the body, and hands
 * the socket to read_response. That function gathers bytes until the head parses, then feeds a
 * BodyReader that knows from the declared framing when the body is done. The request asks for
 * Connection: close, so a socket serves a single exchange. A failed step ends the exchange at once
 * with its IoError.
 */
#include "io/http/exchange.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "domain/http/chunk_decoder.hpp"
#include "domain/http/limits.hpp"
#include "domain/http/response_head.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::io::http {
namespace {

namespace dh = domain::http;

IoError invalid_data(std::string text)
{
    return IoError{IoErrorKind::invalid_data, std::move(text)};
}

// Changes the text only: the kind and OS code of the read error stay, so a caller can still tell a
// time-out from another failure.
IoError cut_short(const IoError& read_error)
{
    return read_error.with_message(fmt::format("the control server's answer was cut short: {}", read_error.message));
}

IoError body_too_large()
{
    return invalid_data(fmt::format("the control server's answer passed the {} bytes a reader will hold without ending",
                                    dh::reader_limit));
}

IoError broken_chunks()
{
    return invalid_data(
        "the control server's answer cannot be read: it declared Transfer-Encoding: chunked and then sent "
        "something that is not chunk framing");
}

// Collects one answer's body under the framing its head declared.
class BodyReader {
public:
    // Takes the bytes of one read. Fails when the body grows past the
    // reader limit or its chunk framing breaks.
    std::expected<void, IoError> feed(std::string_view bytes)
    {
        // The decoder is a member, so its state lasts from one read to the next and a chunk may be
        // split between reads.
        if (std::holds_alternative<dh::ChunkedBody>(framing_)) {
            body_ += dh::decode_chunks(chunks_, bytes);
        } else {
            body_.append(bytes);
        }
        // The check follows the append, so a body of exactly the limit passes and one byte more
        // fails. Overflow is tested before broken framing and wins when both are set. For the
        // other framings the decoder is never fed and its flags keep their initial values.
        if (chunks_.overflowed || body_.size() > dh::reader_limit) {
            return std::unexpected(body_too_large());
        }
        if (chunks_.failed) {
            return std::unexpected(broken_chunks());
        }
        return {};
    }

    // Whether the body is complete without another read; cuts a body that
    // came with more bytes than its length to exactly its length.
    bool complete()
    {
        if (std::holds_alternative<dh::ChunkedBody>(framing_)) {
            return chunks_.finished;
        }
        // With a length of 5 and 6 bytes held, the body is cut to 5 and complete. A length of 0 is
        // complete before any body byte arrives.
        if (const auto* length = std::get_if<dh::LengthBody>(&framing_)) {
            if (body_.size() >= length->length) {
                body_.resize(static_cast<std::size_t>(length->length));
                return true;
            }
        }
        // Reached by a body still short of its length and by one that runs until close, which only
        // the end of the connection can complete.
        return false;
    }

    bool ends_at_close() const { return std::holds_alternative<dh::BodyUntilClose>(framing_); }

    // Leaves the body moved-from, so this is the last call on a reader.
    std::string take() { return std::move(body_); }

    explicit BodyReader(dh::BodyFraming framing) : framing_(framing) {}

private:
    dh::BodyFraming framing_;
    dh::ChunkDecoder chunks_{};
    std::string body_{};
};

std::expected<dh::HttpResponse, IoError> read_response(platform::net::TcpStream& socket)
{
    std::string head;
    // Empty while the head is still being collected; once set, each read goes straight to the
    // body.
    std::optional<BodyReader> body;
    dh::StatusCode status = 0;
    std::array<char, dh::read_buffer_size> buffer{};
    for (;;) {
        // Asked before each read: if the server keeps the connection open after a complete body,
        // another read would wait for the time-out and turn a good answer into an error.
        if (body && body->complete()) {
            break;
        }
        auto got = socket.read(buffer);
        if (!got) {
            return std::unexpected(cut_short(IoError::from_os(got.error())));
        }
        // A read of zero bytes means the peer closed. Before a full head that is not an HTTP
        // answer, for a body that runs until close it is the normal end, and for a body with a
        // declared end it is a truncation.
        if (*got == 0) {
            if (!body) {
                return std::unexpected(
                    invalid_data("the control server answered something that is not an HTTP response"));
            }
            if (body->ends_at_close()) {
                break;
            }
            return std::unexpected(IoError{
                IoErrorKind::unexpected_eof,
                "the control server's answer was cut short: it closed before the body it declared had arrived"});
        }
        const std::string_view bytes(buffer.data(), *got);
        if (body) {
            if (auto fed = body->feed(bytes); !fed) {
                return std::unexpected(fed.error());
            }
            continue;
        }
        // A read can end anywhere in the head, so the bytes pile up and the parse starts again
        // from the first one each time.
        head.append(bytes);
        const dh::HeadParse parsed = dh::parse_response_head(head);
        if (std::holds_alternative<dh::NeedMore>(parsed)) {
            continue;
        }
        if (const auto* error = std::get_if<dh::HeadError>(&parsed)) {
            return std::unexpected(
                invalid_data(fmt::format("the control server's answer cannot be read: {}", error->message())));
        }
        const auto& response_head = std::get<dh::ResponseHead>(parsed);
        status = response_head.status;
        body.emplace(response_head.framing);
        // The read that finished the head may also hold the start of the body: with 100 bytes
        // gathered and a head of 40, the last 60 are fed here. When nothing follows the head, an
        // empty view is fed.
        if (auto fed = body->feed(std::string_view(head).substr(response_head.head_length)); !fed) {
            return std::unexpected(fed.error());
        }
        // Must come after the feed, whose view points into this string.
        head = std::string();
    }
    // Decoding waits for the whole body, since a multi-byte character split between two reads
    // would look ill-formed if each piece were decoded alone.
    return dh::HttpResponse{platform::text::into_utf8_lossy(body->take()), status};
}

}  // namespace

std::expected<platform::net::TcpStream, IoError> connect(const dh::DialAddress& address,
                                                        std::chrono::nanoseconds timeout)
{
    const auto* tcp = std::get_if<dh::TcpDial>(&address);
    if (tcp == nullptr) {
        return std::unexpected(
            IoError{IoErrorKind::unsupported, "unix-socket control servers are not available on this platform"});
    }
    auto socket = platform::net::TcpStream::connect_loopback(tcp->port);
    if (!socket) {
        return std::unexpected(IoError::from_os(socket.error()));
    }
    // Both time-outs are set before the socket is handed out, so the first write and the first
    // read are already bounded.
    if (auto set = socket->set_read_timeout(timeout); !set) {
        return std::unexpected(IoError::from_os(set.error()));
    }
    if (auto set = socket->set_write_timeout(timeout); !set) {
        return std::unexpected(IoError::from_os(set.error()));
    }
    return std::move(*socket);
}

std::string request_head(const dh::HttpRequest& request, const dh::DialAddress& address)
{
    const auto* tcp = std::get_if<dh::TcpDial>(&address);
    const std::string host = tcp != nullptr ? fmt::format("127.0.0.1:{}", tcp->port) : std::string("localhost");
    // Content-Length counts bytes, so the body {"a":1} sends 7, and a request without a body sends
    // 0. The final empty line ends the head, and the body must follow it directly.
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: text/event-stream, application/json\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        dh::method_text(request.method), request.path, host, request.body ? request.body->size() : 0);
}

std::expected<void, IoError> write_request(platform::net::TcpStream& socket, const dh::HttpRequest& request,
                                           const dh::DialAddress& address)
{
    if (auto written = socket.write_all(request_head(request, address)); !written) {
        return std::unexpected(IoError::from_os(written.error()));
    }
    // A failed head write has already returned, so the body is never sent without its head.
    if (request.body) {
        if (auto written = socket.write_all(*request.body); !written) {
            return std::unexpected(IoError::from_os(written.error()));
        }
    }
    return {};
}

std::expected<dh::HttpResponse, IoError> round_trip(const dh::ServerEndpoint& endpoint,
                                                   const dh::HttpRequest& request)
{
    auto socket = connect(endpoint.address, endpoint.timeout);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    if (auto written = write_request(*socket, request, endpoint.address); !written) {
        return std::unexpected(written.error());
    }
    return read_response(*socket);
}

}  // namespace tavrin_core::io::http
