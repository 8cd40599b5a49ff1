#include "dispatch/error_line.hpp"

#include "domain/render/sanitize.hpp"

namespace quorvel::dispatch {

std::string error_line(const cli::CliError& error)
{
    return "quorvel: " + tavrin_core::domain::render::sanitize(error.to_string()) + "\n";
}

}  // namespace quorvel::dispatch
