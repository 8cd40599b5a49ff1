#pragma once

#include <expected>
#include <optional>
#include <string>

#include "os/error.hpp"
#include "process/child.hpp"
#include "process/command.hpp"
#include "report/enumerations.hpp"

namespace quorvel::spawn {

// What a back-end tells the spawn step about the child it starts; handed
// unchanged to both steps of the hook.
struct SpawnContext {
    std::string op;       // the operation; also the context of every spawn error
    std::string program;  // as handed to the process start
    report::TelemetryRole role = report::TelemetryRole::agent;
};

// An extension for whoever drives a run: it may adjust each command before
// it starts and place each started child in a group of its own naming. One
// hook serves every provider of a run, so the judges of a panel call it from
// their own threads at once: both steps must accept concurrent calls.
class SpawnHook {
public:
    virtual ~SpawnHook() = default;

    // Called before `command` starts; may change it. An error stops the
    // start.
    virtual std::expected<void, platform::OsError> prepare(platform::process::Command& command,
                                                           const SpawnContext& context) = 0;

    // Called right after `child` started; the name returned is recorded as
    // the child's group. An error ends the child.
    virtual std::expected<std::optional<std::string>, platform::OsError> group(platform::process::Child& child,
                                                                              const SpawnContext& context) = 0;
};

}  // namespace quorvel::spawn
