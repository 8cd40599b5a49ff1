#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "report/spawned_process.hpp"
#include "spawn/spawn_hook.hpp"

namespace quorvel::spawn {

// One back-end's records of the children it started, in spawn order, and
// the spawn hook installed in it. A back-end is used by one thread at a
// time; the lock only keeps a record read apart from an append.
class ProcessRegistry {
public:
    // Every child started since the last clear, in spawn order.
    std::vector<report::SpawnedProcess> records() const;
    void append(report::SpawnedProcess record);
    // Forgets the records (a new conversation starts).
    void clear();

    const std::shared_ptr<SpawnHook>& hook() const { return hook_; }
    // Replaces the installed hook; null removes it.
    void install_hook(std::shared_ptr<SpawnHook> hook) { hook_ = std::move(hook); }

private:
    mutable std::mutex lock_;
    std::vector<report::SpawnedProcess> records_;
    std::shared_ptr<SpawnHook> hook_;
};

}  // namespace quorvel::spawn
