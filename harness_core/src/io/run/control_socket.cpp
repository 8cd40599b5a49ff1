/*
 * Checks that socket paths are absolute and builds the path of a session's control socket.
 * control_socket_path measures what the directory uses up, asks for a file name within the
 * remaining bytes, and otherwise returns the path that did not fit along with the limit.
 */
#include "io/run/control_socket.hpp"

#include <fmt/format.h>

#include "domain/control/control_names.hpp"
#include "domain/history/slug.hpp"

namespace tavrin_core::io::run {

std::string SocketPathTooLong::message() const
{
    // One is added for the NUL, since `limit` counts it too.
    return fmt::format(
        "the control socket address `{}` is {} bytes, past this platform's {}-byte unix-socket address limit "
        "(`sun_path`, terminating NUL included)",
        path.string(), path.native().size() + 1, limit);
}

std::expected<std::filesystem::path, std::string> require_absolute(std::string_view path)
{
    std::filesystem::path candidate(path);
    if (!candidate.is_absolute()) {
        return std::unexpected(fmt::format("`{}` is not an absolute path", candidate.string()));
    }
    return candidate;
}

std::expected<std::filesystem::path, SocketPathTooLong> control_socket_path(const std::filesystem::path& session_dir,
                                                                           std::string_view session_name,
                                                                           std::uint64_t limit)
{
    const std::filesystem::path directory = session_dir / "control";
    // The directory, the separator a file name is joined with, and the NUL.
    const std::uint64_t taken = static_cast<std::uint64_t>((directory / "").native().size()) + 1;
    // Held at zero because the unsigned subtraction would wrap. With a limit of 108 and a 40-byte
    // directory, separator and NUL bring `taken` to 42 and leave 66 bytes.
    const std::uint64_t room = limit > taken ? limit - taken : 0;
    const auto name = domain::control::socket_file_name(
        session_name, static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX)));
    if (name) {
        return directory / *name;
    }
    const std::string tag_name = domain::control::name_tag(domain::history::slug(session_name)) + ".sock";
    return std::unexpected(SocketPathTooLong{directory / tag_name, limit});
}

}  // namespace tavrin_core::io::run
