/*
 * Turns the bytes of a subscription's socket into steps for the caller, one per call of next().
 * Queued payloads go out first; only an empty queue leads to a read. Bytes gather in head_ until
 * the response head parses, after which head_ holds the framing and feed() passes body bytes
 * through the chunk and event decoders into the queue. Decoder state lives in the object, so it
 * carries over from read to read and call to call.
 */
#include "io/http/event_stream.hpp"

#include <array>

#include "domain/http/limits.hpp"
#include "net/loopback.hpp"

namespace tavrin_core::io::http {

namespace dh = domain::http;

EventStream::EventStream(platform::net::TcpStream socket) : socket_(std::move(socket)) {}

std::optional<dh::StreamStep> EventStream::feed(std::string_view bytes)
{
    // Requires that the head has been parsed: std::get throws while head_ still holds text.
    const auto& framing = std::get<dh::BodyFraming>(head_);
    // A Content-Length does not end an event stream: it is read until the
    // server closes it.
    std::string decoded =
        std::holds_alternative<dh::ChunkedBody>(framing) ? dh::decode_chunks(chunks_, bytes) : std::string(bytes);
    for (auto& payload : dh::decode_sse(events_, decoded)) {
        queue_.push_back(std::move(payload));
    }
    // Tested before the size limits, so broken chunk framing is the error reported when both
    // apply.
    if (chunks_.failed) {
        return dh::StreamFailed{dh::StreamError{dh::ChunkFraming{}}};
    }
    if (chunks_.overflowed || events_.overflowed) {
        return dh::StreamFailed{dh::StreamError{dh::EventTooLarge{dh::reader_limit}}};
    }
    return std::nullopt;
}

dh::StreamStep EventStream::next()
{
    std::array<char, dh::read_buffer_size> buffer{};
    for (;;) {
        if (!queue_.empty()) {
            std::string payload = std::move(queue_.front());
            queue_.pop_front();
            return dh::StreamEvent{std::move(payload)};
        }
        auto got = socket_.read(buffer);
        if (!got) {
            // A time-out leaves the partial head, decoders and queue untouched, so the next call
            // carries on where this one stopped. Any other read error ends the stream.
            if (platform::net::is_timeout(got.error())) {
                return dh::StreamIdle{};
            }
            return dh::StreamClosed{};
        }
        if (*got == 0) {
            return dh::StreamClosed{};
        }
        const std::string_view bytes(buffer.data(), *got);
        if (auto* head = std::get_if<std::string>(&head_)) {
            head->append(bytes);
            // The head may be split at any byte, so everything gathered so far is parsed again
            // after each read.
            const dh::HeadParse parsed = dh::parse_response_head(*head);
            if (std::holds_alternative<dh::NeedMore>(parsed)) {
                continue;
            }
            if (const auto* error = std::get_if<dh::HeadError>(&parsed)) {
                return dh::StreamFailed{dh::StreamError{*error}};
            }
            const auto& response_head = std::get<dh::ResponseHead>(parsed);
            if (response_head.status < 200 || response_head.status > 299) {
                return dh::StreamRefused{response_head.status};
            }
            // Body bytes can arrive together with the head: 120 bytes with a head_length of 100
            // leave 20. They must be copied out before the assignment below, which destroys the
            // string `head` points to.
            const std::string rest = head->substr(response_head.head_length);
            head_ = response_head.framing;
            if (auto failed = feed(rest)) {
                return *failed;
            }
            continue;
        }
        if (auto failed = feed(bytes)) {
            return *failed;
        }
    }
}

}  // namespace tavrin_core::io::http
