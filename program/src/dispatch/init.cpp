#include "dispatch/init.hpp"

namespace quorvel::dispatch {

std::expected<int, cli::CliError> init(const cli::InitArgs&)
{
    return std::unexpected(cli::CliError::config("the init subcommand is not available in this build"));
}

}  // namespace quorvel::dispatch
