#include "spawn/spawn.hpp"

#include "spawn/let_go_warning.hpp"

#include <cerrno>
#include <functional>

namespace quorvel::spawn {
namespace {

using platform::process::Child;
using platform::process::Command;
using provider::ProviderError;
using provider::ProviderErrorKind;

// The message of a process start that failed, from the OS error.
using StartMessage = std::function<std::string(const platform::OsError& error)>;

// What follows the OS error of a failed start. A program the file's
// permissions refuse was found, so asking whether it is installed would send
// the user the wrong way: it gets the executable hint, `after_chmod` added.
// A folder already has its execute bit, so neither hint applies to it.
// Anything else gets `not_found`.
std::string start_hint(const platform::OsError& error, std::string_view not_found,
                       std::string_view after_chmod = {})
{
    if (error.code == EISDIR) {
        return ". That is a folder, not a program";
    }
    if (error.code == EACCES) {
        return ". Is it executable? `chmod +x` makes it so" + std::string(after_chmod);
    }
    return std::string(not_found);
}

Spawned spawn_child(ProcessRegistry& registry, Command command, const SpawnContext& context,
                    const StartMessage& start_failed)
{
    // Held for the whole step, so a hook replaced meanwhile is not released
    // between its two calls.
    const std::shared_ptr<SpawnHook> hook = registry.hook();
    if (hook) {
        if (auto prepared = hook->prepare(command, context); !prepared) {
            return std::unexpected(hook_error(context, "prepare", prepared.error()));
        }
    }
    command.requester = requester(context.op);
    auto child = Child::spawn(command);
    if (!child) {
        return std::unexpected(
            ProviderError::with_kind(context.op, start_failed(child.error()), ProviderErrorKind::spawn));
    }
    std::optional<std::string> group;
    if (hook) {
        auto named = hook->group(*child, context);
        if (!named) {
            // Ending the handle kills the child's group and reaps it.
            child->kill();
            return std::unexpected(hook_error(context, "group", named.error()));
        }
        group = std::move(*named);
    }
    registry.append(report::SpawnedProcess{
        .role = context.role,
        .op = context.op,
        .program = context.program,
        .pid = static_cast<std::uint32_t>(child->pid()),
        .group = std::move(group),
        .judge = std::nullopt,
    });
    return std::move(*child);
}

}  // namespace

Spawned spawn_tavrin(ProcessRegistry& registry, Command command, const SpawnContext& context,
                     std::string_view program)
{
    return spawn_child(registry, std::move(command), context, [program](const platform::OsError& error) {
        return "could not run `" + std::string(program) + "`: " + error.message
               + start_hint(error, ". Is tavrin installed and on PATH?");
    });
}

Spawned spawn_command(ProcessRegistry& registry, Command command, const SpawnContext& context,
                      std::span<const std::string> provider_command)
{
    const std::string program = provider_command.empty() ? std::string() : provider_command.front();
    return spawn_child(registry, std::move(command), context, [&program](const platform::OsError& error) {
        return "could not run provider `" + program + "`: " + error.message
               + start_hint(error, ". Is it installed and on PATH?", ", or put its interpreter first in `command`");
    });
}

Spawned spawn_glisk(ProcessRegistry& registry, Command command, const SpawnContext& context, std::string_view bin)
{
    return spawn_child(registry, std::move(command), context, [bin](const platform::OsError& error) {
        return "could not run glisk `" + std::string(bin) + "` (the provider's `bin`): " + error.message
               + start_hint(error, ". Is glisk installed and on PATH?");
    });
}

ProviderError hook_error(const SpawnContext& context, std::string_view step, const platform::OsError& error)
{
    return ProviderError::with_kind(context.op,
                                    "the installed spawn hook could not " + std::string(step) + " `"
                                        + context.program + "`: " + error.message,
                                    ProviderErrorKind::spawn);
}

}  // namespace quorvel::spawn
