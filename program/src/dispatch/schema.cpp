/*
 * Prints the same template that `init` writes to its file; a failed write is the only error.
 */
#include <utility>

#include "dispatch/dispatch.hpp"
#include "dispatch/stdout.hpp"
#include "starter_config.hpp"

namespace quorvel::dispatch {

std::expected<int, CliError> schema()
{
    if (auto written = write_stdout(STARTER_CONFIG); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return 0;
}

}  // namespace quorvel::dispatch
