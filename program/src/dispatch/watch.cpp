#include "dispatch/dispatch.hpp"

namespace quorvel::dispatch {

std::expected<int, CliError> watch(const cli::WatchArgs&)
{
    return std::unexpected(CliError::config("the watch subcommand is not available in this build"));
}

}  // namespace quorvel::dispatch
