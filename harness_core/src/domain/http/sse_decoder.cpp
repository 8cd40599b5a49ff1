#include "domain/http/sse_decoder.hpp"

#include <cstdint>

#include "domain/http/limits.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::http {
namespace {

// How many bytes the sequence that lead byte `lead` starts should take; 0
// for a byte that starts none.
std::size_t sequence_length(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// How many bytes at the end of `bytes` are the start of a UTF-8 sequence
// that more bytes could still complete.
std::size_t incomplete_tail(std::string_view bytes)
{
    std::size_t at = 0;
    std::size_t last_start = 0;
    bool last_valid = true;
    std::size_t last_length = 0;
    while (at < bytes.size()) {
        const auto scalar = platform::text::next_scalar(bytes, at);
        last_start = at;
        last_valid = scalar.valid;
        last_length = scalar.length;
        at += scalar.length;
    }
    if (bytes.empty() || last_valid || last_start + last_length != bytes.size()) {
        return 0;
    }
    // An ill-formed part that reaches the end and is shorter than its lead
    // byte promises is a cut, not an error.
    const std::size_t wanted = sequence_length(static_cast<unsigned char>(bytes[last_start]));
    return last_length < wanted ? last_length : 0;
}

}  // namespace

std::vector<std::string> decode_sse(SseDecoder& decoder, std::string_view piece)
{
    if (decoder.overflowed) {
        return {};
    }
    std::string bytes = std::move(decoder.carry);
    decoder.carry = std::string();
    bytes.append(piece);
    const std::size_t cut = incomplete_tail(bytes);
    decoder.carry = bytes.substr(bytes.size() - cut);
    bytes.resize(bytes.size() - cut);

    decoder.pending += platform::text::decode_utf8_lossy(bytes);
    if (decoder.pending.size() > reader_limit) {
        decoder.pending = std::string();
        decoder.carry = std::string();
        decoder.overflowed = true;
        return {};
    }

    std::vector<std::string> payloads;
    std::size_t consumed = 0;
    for (;;) {
        const auto end = decoder.pending.find('\n', consumed);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line = platform::text::trim_white_space(
            std::string_view(decoder.pending).substr(consumed, end + 1 - consumed));
        consumed = end + 1;
        constexpr std::string_view data_field = "data:";
        if (!line.starts_with(data_field)) {
            continue;
        }
        const std::string_view payload = platform::text::trim_white_space(line.substr(data_field.size()));
        if (!payload.empty()) {
            payloads.emplace_back(payload);
        }
    }
    decoder.pending.erase(0, consumed);
    return payloads;
}

}  // namespace tavrin_core::domain::http
