/*
 * Checks the three steps that turn raw HTTP response bytes into text: parsing the head, undoing
 * chunked encoding and picking payloads out of an event stream. The head parser is called on all
 * the text received so far and answers with a head, an error or a request for more. The two
 * decoders instead keep unfinished input in an object passed to each call, so one object must
 * serve one stream, fed in order. Several tests sit exactly on a size limit or one past it.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "domain/http/chunk_decoder.hpp"
#include "domain/http/response_head.hpp"
#include "domain/http/sse_decoder.hpp"

using namespace tavrin_core::domain::http;

namespace {

// Flattens the three possible outcomes into one string, so that a table can compare refusals and a
// wrong outcome prints readably.
std::string message_of(const HeadParse& parsed)
{
    if (const auto* error = std::get_if<HeadError>(&parsed)) {
        return error->message();
    }
    return std::holds_alternative<NeedMore>(parsed) ? "need more" : "head";
}

TEST(ResponseHead, ReadsStatusFramingAndLength)
{
    struct Case {
        const char* name;
        std::string text;
        BodyFraming framing;
        StatusCode status;
    };
    // Header cases that decide the framing. In `gzip, chunked` the first item is not chunked, so
    // the body runs until close; an empty first item is skipped, and a separate later line may
    // still say chunked. A header with a space before its colon is ignored, so its length of 5 has
    // no effect.
    const std::vector<Case> cases{
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", LengthBody{5}, 200},
        {"no reason phrase, read until close", "HTTP/1.1 204\r\n\r\n", BodyUntilClose{}, 204},
        {"any case of header names", "HTTP/1.0 404 Nope\r\nCONTENT-length: 7\r\n\r\n", LengthBody{7}, 404},
        {"a plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n", LengthBody{12}, 200},
        {"equal repeats", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", LengthBody{7}, 200},
        {"the limit itself", "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n", LengthBody{8388608}, 200},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ChunkedBody{}, 200},
        {"an empty item before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: , chunked\r\n\r\n", ChunkedBody{},
         200},
        {"only the first item counts", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         BodyUntilClose{}, 200},
        {"a space before the colon hides the header", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n",
         BodyUntilClose{}, 200},
        {"anything may follow the slash", "HTTP/ 200 OK\r\n\r\n", BodyUntilClose{}, 200},
        {"a later line may declare chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", ChunkedBody{}, 200},
    };
    for (const auto& c : cases) {
        const HeadParse parsed = parse_response_head(c.text);
        const auto* head = std::get_if<ResponseHead>(&parsed);
        ASSERT_NE(head, nullptr) << c.name << ": " << message_of(parsed);
        EXPECT_EQ(head->framing, c.framing) << c.name;
        EXPECT_EQ(head->status, c.status) << c.name;
        // The length includes the blank line, so it is also the offset of the body. In the first
        // case the marker is found at 34, giving 38, and `hello` starts there.
        EXPECT_EQ(head->head_length, c.text.find("\r\n\r\n") + 4) << c.name;
    }
}

TEST(ResponseHead, RefusesWhatCannotBeFramed)
{
    // Shared by the bad status lines: 20 and 2000 have the wrong number of digits, while 099 and
    // 600 have three but fall outside the accepted range.
    const std::string not_http = "its first line is not an HTTP status line";
    struct Case {
        std::string text;
        std::string message;
    };
    // The status line is judged before the headers, so `abc` with a bad length still reports the
    // first line. 18446744073709551616 is 2^64, one more than 64 bits can hold, and 8388609 is one
    // past the body limit. Chunked together with a length is refused instead of letting one win.
    const std::vector<Case> cases{
        {"http/1.1 200 OK\r\n\r\n", not_http},
        {"HTTP/1.1 20 OK\r\n\r\n", not_http},
        {"HTTP/1.1 2000 OK\r\n\r\n", not_http},
        {"HTTP/1.1 099 OK\r\n\r\n", not_http},
        {"HTTP/1.1 600 OK\r\n\r\n", not_http},
        {"HTTP/1.1\r\n\r\n", not_http},
        {"HTTP/1.1 abc\r\nContent-Length: x\r\n\r\n", not_http},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         "it declared a Content-Length no reader can frame a body from (`-1`)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
         "it declared a Content-Length no reader can frame a body from (``)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "it declared a Content-Length no reader can frame a body from (`18446744073709551616`)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 9\r\n\r\n",
         "it declared two different Content-Length values (7 and 9)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n",
         "it declared a 8388609-byte body, past the 8388608 bytes a reader will hold"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "it declared both Transfer-Encoding: chunked and Content-Length"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(parse_response_head(c.text)), c.message) << c.text;
    }
}

TEST(ResponseHead, WaitsForTheBlankLineUpToTheHeadLimit)
{
    EXPECT_EQ(message_of(parse_response_head("HTT")), "need more");
    // Bare line feeds do not end a head; the blank line must be CRLF CRLF.
    EXPECT_EQ(message_of(parse_response_head("HTTP/1.1 200 OK\n\n")), "need more");
    // Exactly at the limit the parser still waits, and one byte more is an error. The text is not
    // judged as a status line until the head is complete.
    EXPECT_EQ(message_of(parse_response_head(std::string(65536, 'x'))), "need more");
    EXPECT_EQ(message_of(parse_response_head(std::string(65537, 'x'))),
              "no blank line ended its head within 65536 bytes");
    // A terminator past the limit still ends the head.
    const std::string late = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'y') + "\r\n\r\n";
    EXPECT_TRUE(std::holds_alternative<ResponseHead>(parse_response_head(late)));
}

TEST(ChunkDecoder, DecodesPiecesWhereverTheyAreCut)
{
    // Two chunks of 5 and 6 bytes, with an extension and a trailer that must not leak into the
    // data.
    const std::string body = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
    // Every way of cutting the body in two decodes the same.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        // A new decoder per cut, because state left from one stream would spoil the next. Cuts at
        // 0 and at the full length make one of the pieces empty.
        ChunkDecoder decoder;
        std::string data = decode_chunks(decoder, std::string_view(body).substr(0, cut));
        // Once the last chunk is read, callers stop feeding.
        if (!decoder.finished) {
            data += decode_chunks(decoder, std::string_view(body).substr(cut));
        }
        EXPECT_EQ(data, "hello world") << "cut at " << cut;
        EXPECT_TRUE(decoder.finished) << "cut at " << cut;
        EXPECT_FALSE(decoder.failed);
    }
}

TEST(ChunkDecoder, ASizeLineSplitOverTwoReadsIsReadWhole)
{
    ChunkDecoder decoder;
    // `1` is a valid size by itself, so the decoder must wait for the line end; with the `a` that
    // follows, the size is 0x1a, or 26 bytes.
    EXPECT_EQ(decode_chunks(decoder, "1"), "");
    EXPECT_EQ(decode_chunks(decoder, "a\r\n"), "");
    const std::string data(0x1a, 'z');
    EXPECT_EQ(decode_chunks(decoder, data + "\r\n"), data);
}

TEST(ChunkDecoder, ASizeThatIsNotHexFailsForGood)
{
    ChunkDecoder decoder;
    // The good chunk `abc` is dropped as well, because the same call meets the bad size. The
    // failure sticks: valid input afterwards still gives nothing.
    EXPECT_EQ(decode_chunks(decoder, "3\r\nabc\r\nzz\r\n"), "");
    EXPECT_TRUE(decoder.failed);
    EXPECT_EQ(decode_chunks(decoder, "3\r\nabc\r\n"), "");
}

TEST(ChunkDecoder, PendingBytesPastTheLimitOverflow)
{
    ChunkDecoder decoder;
    // 0x800001 is 8388609, so the chunk cannot complete below. The size line stays pending with
    // its data: its 8 bytes plus 8388601 make 8388609, one past 8388608.
    EXPECT_EQ(decode_chunks(decoder, "800001\r\n"), "");
    EXPECT_EQ(decode_chunks(decoder, std::string(8388601, 'a')), "");
    EXPECT_TRUE(decoder.overflowed);
}

TEST(SseDecoder, EachDataLineIsOnePayload)
{
    SseDecoder decoder;
    // Comments, other fields and an empty `data:` give no payload. Consecutive data lines stay
    // separate instead of being joined by a newline as the event stream standard has it. The last
    // line has no line end yet, so it is held for the next call.
    const auto payloads = decode_sse(decoder,
                                     ": a comment\nevent: message\ndata: {\"type\":\"x\"}\r\nid: 4\ndata:\n"
                                     "data: one\ndata: two\n\nretry: 10\ndata: unfinish");
    EXPECT_EQ(payloads, (std::vector<std::string>{R"({"type":"x"})", "one", "two"}));
    EXPECT_EQ(decode_sse(decoder, "ed\n"), std::vector<std::string>{"unfinished"});
}

TEST(SseDecoder, ACharacterCutBetweenReadsIsKeptWhole)
{
    SseDecoder decoder;
    const std::string text = "data: caf\xC3\xA9 \xE2\x82\xAC\n";
    std::vector<std::string> payloads;
    // One byte per call splits the two-byte and three-byte characters; decoding each read
    // separately would turn them into replacement marks.
    for (const char byte : text) {
        for (auto& payload : decode_sse(decoder, std::string_view(&byte, 1))) {
            payloads.push_back(payload);
        }
    }
    EXPECT_EQ(payloads, std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC"});
}

TEST(SseDecoder, BytesThatCanNeverBeUtf8AreReplaced)
{
    SseDecoder decoder;
    EXPECT_TRUE(decode_sse(decoder, "data: a\x80").empty());
    // A lone 0x80 becomes U+FFFD, the bytes EF BF BD. The expected literal is split before `b`
    // because `b` is a hex digit and would be read as part of the escape.
    EXPECT_EQ(decode_sse(decoder, "b\n"), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(SseDecoder, ALinePastTheLimitOverflowsForGood)
{
    SseDecoder decoder;
    // The six bytes of `data: ` push the unfinished line past the limit. A line end and a good
    // line afterwards do not revive the decoder.
    EXPECT_TRUE(decode_sse(decoder, "data: " + std::string(8388608, 'a')).empty());
    EXPECT_TRUE(decoder.overflowed);
    EXPECT_TRUE(decode_sse(decoder, "\ndata: x\n").empty());
}

}  // namespace
