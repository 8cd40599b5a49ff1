#pragma once

#include <string>
#include <variant>

namespace tavrin_core::io::run {

// A session log that could not be read: its path's display text and the
// operating system's error text.
struct HistoryAccess {
    std::string path;
    std::string error;

    bool operator==(const HistoryAccess&) const = default;
};

// A configuration file that could not be read: its path's display text and
// the failure's text.
struct ConfigRead {
    std::string path;
    std::string error;

    bool operator==(const ConfigRead&) const = default;
};

// A configuration file that was read but refused: its path's display text
// and why.
struct ConfigInvalid {
    std::string path;
    std::string message;

    bool operator==(const ConfigInvalid&) const = default;
};

// A `TAVRIN_` variable whose value, or the layer built from all of them, was
// refused.
struct ConfigEnvOverride {
    std::string message;

    bool operator==(const ConfigEnvOverride&) const = default;
};

// Why a harness-runner run failed as a whole.
struct RunError {
    std::variant<HistoryAccess, ConfigRead, ConfigInvalid, ConfigEnvOverride> kind;

    bool operator==(const RunError&) const = default;

    // The message shown to the user, e.g. "could not access history under
    // `{path}`: {error}".
    std::string message() const;
};

}  // namespace tavrin_core::io::run
