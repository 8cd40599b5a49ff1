#include "dispatch/error_line.hpp"

#include "domain/render/sanitize.hpp"

namespace quorvel::dispatch {

std::string error_line(const cli::CliError& error)
{
    // Line feeds stay: a message may span lines of its own.
    using tavrin_core::domain::render::LineFeeds;
    return "quorvel: " + tavrin_core::domain::render::sanitize_quoted(error.to_string(), LineFeeds::keep) + "\n";
}

}  // namespace quorvel::dispatch
