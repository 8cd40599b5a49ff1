/*
 * Decides from the bytes received so far whether a response head is complete and, if so, how its
 * body ends. parse_response_head keeps no state between calls: it finds the blank line, checks the
 * status line, then scans a lowercased copy of the head once for chunking and once for
 * Content-Length. The first problem met is returned as a HeadError, whose message() puts it into
 * words. The framing and head_length of a good head tell the caller where the body starts and
 * ends.
 */
#include "domain/http/response_head.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "domain/http/limits.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/unsigned_number.hpp"

namespace tavrin_core::domain::http {
namespace {

using platform::text::trim_white_space;

// Merges several lambdas into one callable so that std::visit picks one by alternative; an
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The lines of `text`, each without its LF and a CR before it.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The status in a line such as "HTTP/1.1 200 OK": the second word must be exactly three digits
// from 100 to 599. The version after "HTTP/" is not checked, and the reason phrase may be missing.
std::optional<StatusCode> status_of(std::string_view first_line)
{
    const auto words = platform::text::split_white_space(first_line);
    if (words.size() < 2 || words[0].size() < 5 || !words[0].starts_with("HTTP/")) {
        return std::nullopt;
    }
    const std::string_view code = words[1];
    if (code.size() != 3) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 100 || value > 599) {
        return std::nullopt;
    }
    return static_cast<StatusCode>(value);
}

// Expects a lowercased line, since name and value are compared in lower case. For
// "transfer-encoding: , chunked" the empty first item is skipped and the second gives true.
bool declares_chunked(std::string_view line)
{
    constexpr std::string_view name = "transfer-encoding:";
    if (!line.starts_with(name)) {
        return false;
    }
    std::string_view items = line.substr(name.size());
    // Only the first non-empty item counts: "gzip, chunked" is not read as
    // chunked, since we could not undo the gzip anyway.
    while (true) {
        const auto comma = items.find(',');
        const std::string_view item = trim_white_space(items.substr(0, comma));
        if (!item.empty()) {
            return item == "chunked";
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        items.remove_prefix(comma + 1);
    }
}


}  // namespace

std::string HeadError::message() const
{
    return std::visit(
        Overloaded{
            [](const NotHttp&) { return std::string("its first line is not an HTTP status line"); },
            [](const BadContentLength& e) {
                return fmt::format("it declared a Content-Length no reader can frame a body from (`{}`)", e.value);
            },
            [](const ConflictingContentLength& e) {
                return fmt::format("it declared two different Content-Length values ({} and {})", e.first, e.later);
            },
            [](const ChunkedWithLength&) {
                return std::string("it declared both Transfer-Encoding: chunked and Content-Length");
            },
            [](const BodyTooLarge& e) {
                return fmt::format("it declared a {}-byte body, past the {} bytes a reader will hold", e.declared,
                                   e.limit);
            },
            [](const HeadTooLarge& e) {
                return fmt::format("no blank line ended its head within {} bytes", e.limit);
            },
        },
        kind);
}

HeadParse parse_response_head(std::string_view received)
{
    if (received.size() < 4) {
        return NeedMore{};
    }
    const auto blank = received.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        // Exactly head_limit bytes still ask for more; one byte beyond that is refused.
        if (received.size() <= head_limit) {
            return NeedMore{};
        }
        return HeadError{HeadTooLarge{head_limit}};
    }
    // Counted on the raw bytes before decoding, because replacing invalid UTF-8 can change the
    // length and the caller needs an offset into `received`.
    const std::size_t head_length = blank + 4;
    const std::string head = platform::text::decode_utf8_lossy(received.substr(0, head_length));

    const auto first_end = head.find('\n');
    std::string_view first_line = std::string_view(head).substr(0, first_end);
    if (first_line.ends_with('\r')) {
        first_line.remove_suffix(1);
    }
    const auto status = status_of(first_line);
    if (!status) {
        return HeadError{NotHttp{}};
    }

    // Header names and "chunked" match in any case. A bad Content-Length value is therefore also
    // quoted in lower case.
    std::string lowered = head;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // These views point into `lowered`, which must stay alive and unchanged while they are used.
    const auto lines = lines_of(lowered);

    bool chunked = false;
    for (const std::string_view line : lines) {
        if (declares_chunked(line)) {
            chunked = true;
            break;
        }
    }

    constexpr std::string_view length_name = "content-length:";
    std::optional<std::uint64_t> length;
    // Goes through all the lines, so repeated equal values pass (5 and 5 give 5), while 5 and then
    // 6 are a conflict.
    for (const std::string_view line : lines) {
        if (!line.starts_with(length_name)) {
            continue;
        }
        const std::string_view value = trim_white_space(line.substr(length_name.size()));
        const auto parsed = platform::text::parse_unsigned<std::uint64_t>(value);
        if (!parsed) {
            return HeadError{BadContentLength{std::string(value)}};
        }
        if (length && *length != *parsed) {
            return HeadError{ConflictingContentLength{*length, *parsed}};
        }
        // Tested before the value is kept, so a LengthBody stays within reader_limit; a length
        // equal to the limit passes.
        if (*parsed > reader_limit) {
            return HeadError{BodyTooLarge{*parsed, reader_limit}};
        }
        length = parsed;
    }

    // The two headers would give the body two different ends, so neither is preferred. A
    // malformed, conflicting or too large length has already returned its own error above.
    if (chunked && length) {
        return HeadError{ChunkedWithLength{}};
    }
    BodyFraming framing = BodyUntilClose{};
    if (chunked) {
        framing = ChunkedBody{};
    } else if (length) {
        framing = LengthBody{*length};
    }
    return ResponseHead{framing, head_length, *status};
}

}  // namespace tavrin_core::domain::http
