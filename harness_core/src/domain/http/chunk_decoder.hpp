#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin_core::domain::http {

// The state of a chunked body being decoded. Once `failed` or `overflowed`
// is set it stays set and the decoder gives nothing more.
struct ChunkDecoder {
    std::string pending;        // received and not yet consumed
    std::size_t scan_from = 0;  // where the next search for CR LF starts
    bool failed = false;        // the bytes are not chunk framing
    bool finished = false;      // the zero-size last chunk was read
    bool overflowed = false;    // pending passed reader_limit
};

// Feeds `piece` of a chunked body and returns the data bytes it completes.
// Chunk extensions and trailers are ignored; a size line that is not a
// hexadecimal number sets `failed` (and drops what this call decoded). The
// caller stops feeding once `finished` is set.
std::string decode_chunks(ChunkDecoder& decoder, std::string_view piece);

}  // namespace tavrin_core::domain::http
