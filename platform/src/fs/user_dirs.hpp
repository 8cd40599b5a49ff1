#pragma once

#include <filesystem>
#include <optional>

namespace platform::fs {

// The user's home directory: `HOME` when set and not empty, else the home of
// the current user's account in /etc/passwd; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The folder for per-user configuration (the roaming application-data
// folder): `APPDATA` when set and not empty, else `XDG_CONFIG_HOME`, else
// `HOME`/.config; nullopt when all are unset or empty.
std::optional<std::filesystem::path> config_dir();

// The folder for per-user state kept on this machine (the local
// application-data folder): `LOCALAPPDATA` when set and not empty, else
// `XDG_STATE_HOME`, else `HOME`/.local/state; nullopt when all are unset or
// empty.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace platform::fs
