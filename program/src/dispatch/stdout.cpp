/*
 * Writes text and flushes it at once, so that a full disk shows up here as an error and not
 * unnoticed at exit.
 */
#include "dispatch/stdout.hpp"

#include <cerrno>

namespace quorvel::dispatch {

std::expected<void, cli::CliError> write_stream(std::FILE* stream, std::string_view text)
{
    // Cleared first so that a stale value is not reported; a failure that sets none becomes EIO.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (!written || std::fflush(stream) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::clearerr(stream);
        return std::unexpected(cli::CliError::io(platform::os_error(error)));
    }
    return {};
}

std::expected<void, cli::CliError> write_stdout(std::string_view text)
{
    return write_stream(stdout, text);
}

}  // namespace quorvel::dispatch
