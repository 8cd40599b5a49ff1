#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_core::domain::control {

// The 12-character tag of `text`: the first 12 of the 16 lower-case
// hexadecimal digits of its 64-bit FNV-1a hash.
std::string name_tag(std::string_view text);

// The file name of a session's control socket within `room` bytes: the
// session name's slug and ".sock"; when that is too long, as much of the
// slug as fits, "-" and the name tag of the slug (or the bare tag) before
// ".sock", so that long names sharing their start still differ. Nothing when
// `room` is below 17 bytes.
std::optional<std::string> socket_file_name(std::string_view session_name, std::size_t room);

// One environment variable a control server depends on: its name and value
// (none when unset).
using EnvEntry = std::pair<std::string, std::optional<std::string>>;

// The key that names a pooled server's directory: up to 32 of the server
// name's ASCII letters, digits, "-" and "_", then "-" and 16 hexadecimal
// digits hashing the name with each variable ("{name}={value}", in byte
// order of the names). Servers whose variables differ get different keys.
std::string server_key(std::string_view server_name, std::vector<EnvEntry> env);

}  // namespace tavrin_core::domain::control
