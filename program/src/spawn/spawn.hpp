#pragma once

#include <span>
#include <string>
#include <string_view>

#include "process/child.hpp"
#include "process/command.hpp"
#include "provider/error.hpp"
#include "spawn/process_registry.hpp"
#include "spawn/spawn_hook.hpp"

namespace quorvel::spawn {

using Spawned = std::expected<platform::process::Child, provider::ProviderError>;

// The one way a back-end starts a child: lets the registry's hook prepare
// `command`, starts it, lets the hook name its group, and records it in
// `registry`. Every error has `context.op` as its context and kind `spawn`;
// nothing is recorded and nothing is left running after one. The three
// differ only in the message of a start that fails; a program that the
// file's permissions refuse gets a hint to make it executable instead of
// the hint to install it, and a folder is called a folder.

// For the `tavrin` back-end; `program` is the program it runs.
Spawned spawn_tavrin(ProcessRegistry& registry, platform::process::Command command, const SpawnContext& context,
                     std::string_view program);

// For a `command` provider; `provider_command` is its configured command.
Spawned spawn_command(ProcessRegistry& registry, platform::process::Command command, const SpawnContext& context,
                      std::span<const std::string> provider_command);

// For the linter judge; `bin` is the judge's configured program.
Spawned spawn_glisk(ProcessRegistry& registry, platform::process::Command command, const SpawnContext& context,
                    std::string_view bin);

// The error of a hook step ("prepare" or "group") that failed.
provider::ProviderError hook_error(const SpawnContext& context, std::string_view step,
                                   const platform::OsError& error);

}  // namespace quorvel::spawn
