#pragma once

#include <string_view>

#include "provider/provider.hpp"
#include "report/readers/command_replies.hpp"

namespace quorvel::command {

// Reads the one reply of operation `op` from a child's standard output:
// decoded as UTF-8 (bad bytes replaced), trimmed of white space, then read
// as exactly one `Payload` value. Fails, with `op` as context and kind
// `protocol`, on empty output or an unreadable reply.
template <class Payload>
provider::Result<Payload> read_reply(std::string_view op, std::string_view output);

// The error of an unreadable reply: the operation, the reading error and the
// whole (trimmed) output.
provider::ProviderError read_response(std::string_view op, std::string_view output,
                                      const report::ReplyError& error);

// The protocol error of a reply that was read but fails its check.
provider::ProviderError protocol_error(std::string_view op, std::string message);

// The supervisor's decision in a reply: done (with a reason that is not
// blank and no message), continue (a message that is not blank) or no
// instruction. A completed reply that breaks its rule fails.
provider::Result<provider::SupervisorReply> supervisor_decision(report::SupervisorPayload payload);

}  // namespace quorvel::command
