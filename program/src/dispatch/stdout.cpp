#include "dispatch/stdout.hpp"

#include <cerrno>
#include <cstdio>

namespace quorvel::dispatch {

std::expected<void, cli::CliError> write_stdout(std::string_view text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (!written || std::fflush(stdout) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        return std::unexpected(cli::CliError::io(platform::os_error(error)));
    }
    return {};
}

}  // namespace quorvel::dispatch
