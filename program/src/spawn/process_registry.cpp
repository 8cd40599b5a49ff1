/*
 * Each operation holds the same lock for its whole body.
 */
#include "spawn/process_registry.hpp"

namespace quorvel::spawn {

std::vector<report::SpawnedProcess> ProcessRegistry::records() const
{
    const std::lock_guard hold(lock_);
    // Copied before the lock is released, so later appends leave the caller's list unchanged.
    return records_;
}

void ProcessRegistry::append(report::SpawnedProcess record)
{
    const std::lock_guard hold(lock_);
    records_.push_back(std::move(record));
}

void ProcessRegistry::clear()
{
    const std::lock_guard hold(lock_);
    records_.clear();
}

}  // namespace quorvel::spawn
