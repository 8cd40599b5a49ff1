#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "domain/harness/harness_descriptor.hpp"
#include "io/hooks/hook_spec.hpp"
#include "io/run/run_error.hpp"
#include "json/value.hpp"

namespace tavrin_core::io::hooks {

// Install into a project: its folder.
struct ProjectDir {
    std::filesystem::path path;
};

// Install at the user-global location: the HOME and XDG_CONFIG_HOME values
// the caller read (absent when it counts them as unset).
struct HomeDirs {
    std::optional<std::string> home{};
    std::optional<std::string> xdg_config_home{};
};

using HookLocation = std::variant<ProjectDir, HomeDirs>;

enum class HookFileStatus {
    created,    // the file did not exist
    updated,    // it existed and its content changes
    unchanged,  // it already holds the result and is not written
};

// One file an installation wrote, or would write in a dry run.
struct WrittenHookFile {
    std::filesystem::path path;
    HookFileStatus status;

    bool operator==(const WrittenHookFile&) const = default;
};

using HookResult = std::expected<std::vector<WrittenHookFile>, run::RunError>;

// Installs `spec` into the configuration of `harness` at `location`: merged
// into its settings or hooks file, written as a plugin folder (goose:
// "plugin.json" then "hooks/hooks.json") or as a plugin script (opencode).
// Everything a user has in those files stays. A dry run reads and checks
// every target exactly as the real run does, but creates and writes
// nothing. Returns the files in writing order. Fails, at the first problem
// and without undoing earlier writes, with NoHookMapping, HookNameUnsafe,
// NoGlobalHookLocation, GlobalHookDirUnresolved, HarnessConfigRead (a
// target that is no UTF-8 text or cannot be read), HarnessConfigUnparsable
// (a JSON target that does not parse; it is left untouched) or
// HarnessConfigWrite.
HookResult install_hooks(const HookLocation& location, const domain::harness::HarnessDescriptor& harness,
                         const HookSpec& spec, bool dry_run);

// Merges `document` into the JSON file at `path`, which starts from `seed`
// (or an empty object) when missing; writes it unless this is a dry run or
// nothing changes. Fails with HarnessConfigRead, HarnessConfigUnparsable or
// HarnessConfigWrite.
std::expected<WrittenHookFile, run::RunError> merge_json_file(const std::filesystem::path& path,
                                                              const platform::json::Value& document,
                                                              std::optional<std::string_view> seed, bool dry_run);

// Writes `bytes` to `target` through a sibling temporary and a rename,
// creating missing parent folders (as `mkdir -p` would, each made in the
// folder held above it: `platform::fs::walk`) and
// keeping the file's mode, or giving it `mode` when one is given; a
// symbolic link is written through, to the file it names, unless it lies
// in a folder its group or others may write and belongs to neither this
// user nor that folder's owner (refused, as the walk refuses it). The
// temporary and the rename go through the folder held. Readers see the old
// or the new content, never a part. Fails with HarnessConfigWrite.
std::expected<void, run::RunError> write_harness_file(const std::filesystem::path& target, std::string_view bytes,
                                                      std::optional<mode_t> mode = std::nullopt);

}  // namespace tavrin_core::io::hooks
