#pragma once

#include <deque>
#include <string>
#include <variant>

#include "domain/http/chunk_decoder.hpp"
#include "domain/http/response_head.hpp"
#include "domain/http/sse_decoder.hpp"
#include "domain/http/stream_step.hpp"
#include "net/loopback.hpp"

namespace tavrin_core::io::http {

// One open event subscription, read as server-sent events. Owns its socket,
// closed when the stream goes; read by one thread.
class EventStream {
public:
    // A stream on `socket`, on which the subscription request has been
    // written (connect, then write_request); its head is still to be read.
    explicit EventStream(platform::net::TcpStream socket);

    // The next step: a payload decoded earlier, else the result of one more
    // read. Blocks at most one read time-out of the socket (a quiet stream
    // answers Idle). After Refused, Failed or Closed the caller drops it.
    domain::http::StreamStep next();

private:
    // Decodes body bytes into the queue; a failure of the decoders, if any.
    std::optional<domain::http::StreamStep> feed(std::string_view bytes);

    domain::http::ChunkDecoder chunks_{};
    domain::http::SseDecoder events_{};
    std::deque<std::string> queue_{};
    // The answer's bytes while its head is incomplete, then its framing.
    std::variant<std::string, domain::http::BodyFraming> head_{std::string()};
    platform::net::TcpStream socket_;
};

}  // namespace tavrin_core::io::http
