#pragma once

#include <expected>
#include <string>

#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

// A string naming an RFC 3339 UTC instant, held as YYYY-MM-DDTHH:MM:SSZ.
// Fails with "invalid type: …, expected a string" or "must be an RFC 3339
// UTC instant (`2026-07-29T12:00:00Z`), got `…`" (control characters blanked).
std::expected<std::string, platform::json::Error> read_instant(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
