#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::domain::history {

// `text` reduced to lower-case ASCII letters and digits, each run of other
// characters becoming one `-` between kept ones; "session" when nothing is
// kept. Idempotent.
std::string slug(std::string_view text);

// As `slug`, but keeping `_` and `.` and the case of letters; "project" when
// nothing is kept. Used for a project directory's path text.
std::string project_slug(std::string_view text);

// A session name from the first six words of `prompt` (each reduced to its
// ASCII letters and digits, lower-cased), joined by `-` and cut to 48 bytes;
// "session" when no word is left. Always a session slug.
std::string default_session_name(std::string_view prompt);

}  // namespace tavrin_core::domain::history
