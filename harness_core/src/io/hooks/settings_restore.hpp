#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "io/run/run_error.hpp"

namespace tavrin_core::io::hooks {

// One file as it was before an installation: its exact bytes and mode, or
// nothing when it did not exist.
struct RestoreEntry {
    std::filesystem::path path;
    std::optional<std::string> backup;
    std::optional<mode_t> mode;
};

// What an installation changed, recorded before it wrote anything: the
// files in capture order, and the folders it will create (outermost first,
// each once).
struct SettingsRestore {
    std::vector<RestoreEntry> entries;
    std::vector<std::filesystem::path> created_dirs;
};

// A file that could not be put back, with the OS error text.
struct RestoreFailure {
    std::filesystem::path path;
    std::string error;

    bool operator==(const RestoreFailure&) const = default;
};

// Records each file of `paths` (its bytes and mode, or that it is missing)
// and the missing folders above it. Fails with HarnessConfigRead when a file
// exists but cannot be read: without a copy it could not be put back, and
// restoring would otherwise delete it.
std::expected<SettingsRestore, run::RunError> capture_restore(std::span<const std::filesystem::path> paths);

// Adds the entries of `other` to `run`, and its folders that `run` does not
// list yet.
void merge_install(SettingsRestore& run, SettingsRestore&& other);

// Puts every file back as captured (the earliest capture of a path wins):
// its bytes written through a temporary and a rename keeping the mode, or
// the file deleted when it did not exist (already gone counts as done).
// Then removes the created folders innermost first, each only when empty,
// ignoring failures. Never stops early; returns the files it could not put
// back, in entry order.
std::vector<RestoreFailure> restore(SettingsRestore&& record);

}  // namespace tavrin_core::io::hooks
