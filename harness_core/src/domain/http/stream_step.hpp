#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "domain/http/http_request.hpp"
#include "domain/http/response_head.hpp"

namespace tavrin_core::domain::http {

// Why an event stream's bytes cannot be read.
struct ChunkFraming {
    bool operator==(const ChunkFraming&) const = default;
};
struct EventTooLarge {
    std::uint64_t limit = 0;
    bool operator==(const EventTooLarge&) const = default;
};
struct StreamError {
    std::variant<HeadError, ChunkFraming, EventTooLarge> kind;

    // The head error's own text, "it declared Transfer-Encoding: chunked and
    // then sent something that is not chunk framing", or "one event passed
    // the {} bytes a reader will hold without ending".
    std::string message() const;

    bool operator==(const StreamError&) const = default;
};

// One step of reading an event stream.
struct StreamEvent {  // the payload of one data line
    std::string payload;
    bool operator==(const StreamEvent&) const = default;
};
struct StreamIdle {  // a read waited its whole time-out and nothing came
    bool operator==(const StreamIdle&) const = default;
};
struct StreamRefused {  // the subscription was answered outside 200-299
    StatusCode status = 0;
    bool operator==(const StreamRefused&) const = default;
};
struct StreamFailed {
    StreamError error;
    bool operator==(const StreamFailed&) const = default;
};
struct StreamClosed {  // the server closed, or a read failed otherwise
    bool operator==(const StreamClosed&) const = default;
};
using StreamStep = std::variant<StreamEvent, StreamIdle, StreamRefused, StreamFailed, StreamClosed>;

}  // namespace tavrin_core::domain::http
