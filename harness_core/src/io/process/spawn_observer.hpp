#pragma once

#include "process/child.hpp"
#include "process/command.hpp"

namespace tavrin_core::io::process {

// Watches the children a run starts, for callers that need to know about
// each one (the run entry itself passes none). Both calls run on the thread
// that launches the child.
class SpawnObserver {
public:
    virtual ~SpawnObserver() = default;

    // Called with the prepared command just before the child is started.
    virtual void before_spawn(const platform::process::Command& command) = 0;

    // Called with the child once it runs in its own process group.
    virtual void after_spawn(const platform::process::Child& child) = 0;
};

}  // namespace tavrin_core::io::process
