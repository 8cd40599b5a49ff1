#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace tavrin_core::io::run {

// The size of a unix-socket address's path, terminating NUL included. This
// platform offers no unix-domain sockets to control runs through, so no
// socket name is ever shortened to fit one.
inline constexpr std::uint64_t socket_address_limit = std::numeric_limits<std::uint64_t>::max();

// A session name that cannot be fitted under the socket directory: the
// shortest path it could have had.
struct SocketPathTooLong {
    std::filesystem::path path;
    std::uint64_t limit = 0;

    // "the control socket address `{}` is {} bytes, past this platform's
    // {}-byte unix-socket address limit (`sun_path`, terminating NUL
    // included)".
    std::string message() const;

    bool operator==(const SocketPathTooLong&) const = default;
};

// `path` when it is absolute, else "`{}` is not an absolute path".
std::expected<std::filesystem::path, std::string> require_absolute(std::string_view path);

// The control socket of session `session_name`: a file named after the
// session in the folder "control" of the session store `session_dir`,
// shortened (see domain::control::socket_file_name) so the whole path fits
// `limit` bytes with its NUL.
std::expected<std::filesystem::path, SocketPathTooLong> control_socket_path(
    const std::filesystem::path& session_dir, std::string_view session_name,
    std::uint64_t limit = socket_address_limit);

}  // namespace tavrin_core::io::run
