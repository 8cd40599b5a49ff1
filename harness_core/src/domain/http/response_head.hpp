#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "domain/http/http_request.hpp"

namespace tavrin_core::domain::http {

// How the body after a response head ends.
struct ChunkedBody {
    bool operator==(const ChunkedBody&) const = default;
};
struct LengthBody {
    std::uint64_t length = 0;  // at most reader_limit
    bool operator==(const LengthBody&) const = default;
};
struct BodyUntilClose {  // neither Content-Length nor chunking declared
    bool operator==(const BodyUntilClose&) const = default;
};
using BodyFraming = std::variant<ChunkedBody, LengthBody, BodyUntilClose>;

// A complete response head: how its body ends, how many bytes the head took
// (up to and including its blank line) and the status.
struct ResponseHead {
    BodyFraming framing;
    std::size_t head_length = 0;
    StatusCode status = 0;

    bool operator==(const ResponseHead&) const = default;
};

// Why a response head cannot be read.
struct NotHttp {
    bool operator==(const NotHttp&) const = default;
};
struct BadContentLength {
    std::string value;
    bool operator==(const BadContentLength&) const = default;
};
struct ConflictingContentLength {
    std::uint64_t first = 0;
    std::uint64_t later = 0;
    bool operator==(const ConflictingContentLength&) const = default;
};
struct ChunkedWithLength {
    bool operator==(const ChunkedWithLength&) const = default;
};
struct BodyTooLarge {
    std::uint64_t declared = 0;
    std::uint64_t limit = 0;
    bool operator==(const BodyTooLarge&) const = default;
};
struct HeadTooLarge {
    std::size_t limit = 0;
    bool operator==(const HeadTooLarge&) const = default;
};

struct HeadError {
    std::variant<NotHttp, BadContentLength, ConflictingContentLength, ChunkedWithLength, BodyTooLarge, HeadTooLarge>
        kind;

    // "its first line is not an HTTP status line", "it declared a
    // Content-Length no reader can frame a body from (`{}`)", ...
    std::string message() const;

    bool operator==(const HeadError&) const = default;
};

// No complete head has arrived yet.
struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

using HeadParse = std::variant<NeedMore, ResponseHead, HeadError>;

// Reads the response head at the start of `received` (everything received
// so far; call again over the whole buffer after each read). Only the status
// line, Transfer-Encoding and Content-Length are read; other headers are
// ignored. More than head_limit bytes without a blank line are refused.
HeadParse parse_response_head(std::string_view received);

}  // namespace tavrin_core::domain::http
