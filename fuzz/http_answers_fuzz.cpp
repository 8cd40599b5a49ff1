// A control server's answer as the HTTP client reads it, one socket read at
// a time: the response head over the bytes received so far, a chunked body,
// and the server-sent events of a subscription. The first byte chooses the
// reader, the second how the bytes are cut into reads.
//
// Where the bytes are cut must not matter: each reader is also run over the
// whole input at once, and the two runs must agree.
#include <string>
#include <variant>
#include <vector>

#include "domain/http/chunk_decoder.hpp"
#include "domain/http/limits.hpp"
#include "domain/http/response_head.hpp"
#include "domain/http/sse_decoder.hpp"
#include "fuzz_input.hpp"

namespace {

namespace dh = tavrin_core::domain::http;

// `text` cut into reads of 1 to 61 bytes, their sizes drawn from `seed`.
std::vector<std::string_view> reads_of(std::string_view text, unsigned char seed)
{
    std::vector<std::string_view> reads;
    for (std::size_t step = 1; !text.empty(); ++step) {
        const std::size_t size = 1 + (seed * step + step / 3) % 61;
        reads.push_back(text.substr(0, size));
        text.remove_prefix(reads.back().size());
    }
    return reads;
}

struct Chunked {
    std::string data;
    bool failed = false;
    bool finished = false;
};

// Feeds `reads` until the decoder finishes or fails, as the exchange does.
Chunked decode_all_chunks(const std::vector<std::string_view>& reads)
{
    dh::ChunkDecoder decoder;
    Chunked out;
    for (const auto piece : reads) {
        out.data += dh::decode_chunks(decoder, piece);
        if (decoder.finished || decoder.failed) {
            break;
        }
    }
    fuzz::require(!decoder.overflowed);
    out.failed = decoder.failed;
    out.finished = decoder.finished;
    return out;
}

std::vector<std::string> decode_all_events(const std::vector<std::string_view>& reads)
{
    dh::SseDecoder decoder;
    std::vector<std::string> payloads;
    for (const auto piece : reads) {
        for (auto& payload : dh::decode_sse(decoder, piece)) {
            fuzz::require(!payload.empty());
            payloads.push_back(std::move(payload));
        }
    }
    fuzz::require(!decoder.overflowed);
    return payloads;
}

void check_chunks(std::string_view body, unsigned char seed)
{
    const Chunked cut = decode_all_chunks(reads_of(body, seed));
    const Chunked whole = decode_all_chunks({body});
    fuzz::require(cut.failed == whole.failed && cut.finished == whole.finished);
    // A failed decoder drops what its last call decoded, and that call
    // covers different bytes in the two runs.
    fuzz::require(whole.failed || cut.data == whole.data);
}

void check_events(std::string_view body, unsigned char seed)
{
    fuzz::require(decode_all_events(reads_of(body, seed)) == decode_all_events({body}));
}

// The head as it is read, over the growing buffer; then the rest as the
// body it frames, through the chunk decoder when chunked and on into the
// event decoder as a subscription would.
void check_answer(std::string_view answer, unsigned char seed)
{
    std::string received;
    dh::HeadParse parsed = dh::NeedMore{};
    for (const auto piece : reads_of(answer, seed)) {
        received.append(piece);
        parsed = dh::parse_response_head(received);
        if (!std::holds_alternative<dh::NeedMore>(parsed)) {
            break;
        }
    }
    if (answer.size() <= dh::head_limit) {
        fuzz::require(parsed == dh::parse_response_head(answer));
    }
    if (const auto* error = std::get_if<dh::HeadError>(&parsed)) {
        fuzz::require(!error->message().empty());
        return;
    }
    const auto* head = std::get_if<dh::ResponseHead>(&parsed);
    if (head == nullptr) {
        return;
    }
    fuzz::require(head->head_length >= 4 && head->head_length <= received.size());
    fuzz::require(head->status >= 100 && head->status <= 599);
    if (const auto* length = std::get_if<dh::LengthBody>(&head->framing)) {
        fuzz::require(length->length <= dh::reader_limit);
    }
    const std::string_view body = answer.substr(head->head_length);
    const auto reads = reads_of(body, seed);
    if (std::holds_alternative<dh::ChunkedBody>(head->framing)) {
        const Chunked decoded = decode_all_chunks(reads);
        decode_all_events({decoded.data});
    } else {
        decode_all_events(reads);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto [choice, rest] = fuzz::choice_and_rest(fuzz::text_of(data, size), 3);
    const auto [seed, bytes] = fuzz::choice_and_rest(rest, 256);
    switch (choice) {
    case 0:
        check_answer(bytes, static_cast<unsigned char>(seed));
        break;
    case 1:
        check_chunks(bytes, static_cast<unsigned char>(seed));
        break;
    default:
        check_events(bytes, static_cast<unsigned char>(seed));
        break;
    }
    return 0;
}
