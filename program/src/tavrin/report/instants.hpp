#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

// A string naming an RFC 3339 UTC instant, held as YYYY-MM-DDTHH:MM:SSZ.
// Fails with "invalid type: …, expected a string" or "must be an RFC 3339
// UTC instant (`2026-07-29T12:00:00Z`), got `…`" (control characters blanked).
std::expected<std::string, platform::json::Error> read_instant(platform::json::Source& in);

// `text` fit to quote in a one-line message: control characters (U+0000 to
// U+001F, U+007F to U+009F) become spaces and bytes that are not UTF-8
// become U+FFFD, so a harness's output cannot steer the terminal.
std::string printable(std::string_view text);

}  // namespace quorvel::tavrin::report
