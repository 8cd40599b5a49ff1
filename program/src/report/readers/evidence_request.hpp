#pragma once

#include <expected>
#include <string_view>

#include "json/error.hpp"

namespace quorvel::report {

// A judge's closed request for read-only evidence, named by its `tool`.
enum class EvidenceToolRequest { git_status, git_diff };

// Reads the whole JSON text of a request: an object whose `tool` member,
// wherever it stands, names the request (other members are passed over), or
// an array whose first element does. Refusals, each ending in " at line L
// column C" (Error::text()): "missing field `tool`", "duplicate field
// `tool`" as soon as the second name is read, "unknown variant `x`,
// expected `git_status` or `git_diff`", "invalid type: …, expected variant
// identifier", "invalid type: …, expected internally tagged enum
// EvidenceToolRequest" for any other value, and the JSON reader's own.
std::expected<EvidenceToolRequest, platform::json::Error> evidence_tool_request_from_text(std::string_view text);

}  // namespace quorvel::report
