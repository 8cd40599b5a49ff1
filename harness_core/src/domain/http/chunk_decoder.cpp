/*
 * Decodes a chunked HTTP body piece by piece, keeping the unconsumed bytes in the caller's decoder
 * between calls. Each pass of the loop skips line ends, finds a size line and takes its chunk once
 * all the data is there. Given "4", CR LF and "Wi", a call returns nothing; a next piece of "ki"
 * returns "Wiki".
 */
#include "domain/http/chunk_decoder.hpp"

#include <cstdint>
#include <optional>

#include "domain/http/limits.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/unsigned_number.hpp"

namespace tavrin_core::domain::http {
namespace {


}  // namespace

std::string decode_chunks(ChunkDecoder& decoder, std::string_view piece)
{
    if (decoder.failed || decoder.overflowed) {
        return {};
    }
    std::string& pending = decoder.pending;
    pending.append(piece);
    // The limit covers the leftover bytes plus the new piece before any decoding, so one large
    // piece can pass it even if its chunks are complete.
    if (pending.size() > reader_limit) {
        pending = std::string();
        decoder.overflowed = true;
        return {};
    }

    std::string data;
    for (;;) {
        // The CR LF after each chunk's data (and any stray empty line) goes
        // here; it is not demanded.
        const auto kept = pending.find_first_not_of("\r\n");
        const std::size_t dropped = kept == std::string::npos ? pending.size() : kept;
        if (dropped > 0) {
            pending.erase(0, dropped);
            // The offset pointed into the text before the erase and would now skip bytes.
            decoder.scan_from = 0;
        }

        const auto line_end = pending.size() - decoder.scan_from < 2 ? std::string::npos
                                                                     : pending.find("\r\n", decoder.scan_from);
        if (line_end == std::string::npos) {
            // A CR at the very end is looked at again with the next piece.
            decoder.scan_from = pending.empty() ? 0 : pending.size() - 1;
            return data;
        }
        // The size line stays in pending while its data is incomplete and is parsed again next
        // time, so the search must restart at the front.
        decoder.scan_from = 0;
        const std::string line = platform::text::decode_utf8_lossy(std::string_view(pending).substr(0, line_end));
        const std::string_view size_text =
            platform::text::trim_white_space(std::string_view(line).substr(0, line.find(';')));
        const auto size = platform::text::parse_unsigned<std::uint64_t>(size_text, 16);
        if (!size) {
            pending = std::string();
            decoder.failed = true;
            return {};
        }
        if (*size == 0) {
            pending = std::string();
            decoder.finished = true;
            return data;
        }
        const std::size_t data_start = line_end + 2;
        // Subtracting the known offset avoids adding to a huge announced size, which could wrap.
        // Past this test the size fits in pending, so the casts below lose nothing.
        if (pending.size() - data_start < *size) {
            return data;
        }
        data.append(pending, data_start, static_cast<std::size_t>(*size));
        pending.erase(0, data_start + static_cast<std::size_t>(*size));
    }
}

}  // namespace tavrin_core::domain::http
