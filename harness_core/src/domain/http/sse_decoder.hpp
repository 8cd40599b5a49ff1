#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_core::domain::http {

// The state of a server-sent-events decoder.
struct SseDecoder {
    std::string pending;  // an unfinished line
    // The start of a UTF-8 sequence that the last piece cut off; it is
    // completed by the next piece instead of being replaced.
    std::string carry;
    bool overflowed = false;  // one line passed reader_limit; stays set
};

// Feeds `piece` of an event stream's (de-chunked) body and returns the
// payloads of the `data:` lines it completes, in order, each trimmed. Each
// data line is one payload; every other line is dropped. Invalid UTF-8 is
// replaced.
std::vector<std::string> decode_sse(SseDecoder& decoder, std::string_view piece);

}  // namespace tavrin_core::domain::http
