#include "dispatch/dispatch.hpp"

namespace quorvel::dispatch {

std::expected<int, CliError> run(const cli::RunArgs&)
{
    return std::unexpected(CliError::config("the run subcommand is not available in this build"));
}

}  // namespace quorvel::dispatch
