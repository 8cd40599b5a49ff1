/*
 * Puts a StreamError into words, leaving head failures to HeadError::message(). The last return
 * relies on EventTooLarge being the one alternative left; with any other, std::get would throw.
 */
#include "domain/http/stream_step.hpp"

#include <fmt/format.h>

namespace tavrin_core::domain::http {

std::string StreamError::message() const
{
    if (const auto* head = std::get_if<HeadError>(&kind)) {
        return head->message();
    }
    if (std::holds_alternative<ChunkFraming>(kind)) {
        return "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing";
    }
    return fmt::format("one event passed the {} bytes a reader will hold without ending",
                       std::get<EventTooLarge>(kind).limit);
}

}  // namespace tavrin_core::domain::http
