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

// Why a harness-runner run failed as a whole.
struct RunError {
    std::variant<HistoryAccess> kind;

    bool operator==(const RunError&) const = default;

    // The message shown to the user, e.g. "could not access history under
    // `{path}`: {error}".
    std::string message() const;
};

}  // namespace tavrin_core::io::run
