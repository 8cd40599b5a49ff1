#include "dispatch/error_line.hpp"

#include "domain/render/sanitize.hpp"
#include "text/secret_mask.hpp"

namespace quorvel::dispatch {

std::string error_line(const cli::CliError& error)
{
    // Line feeds stay: a message may span lines of its own.
    using tavrin_core::domain::render::LineFeeds;
    const std::string text = platform::text::mask_secrets(error.to_string());
    return "quorvel: " + tavrin_core::domain::render::sanitize_quoted(text, LineFeeds::keep) + "\n";
}

}  // namespace quorvel::dispatch
