#pragma once

// Test support: a walk hook (`platform::fs::set_walk_hook`) for one test.

#include <utility>

#include "fs/walk.hpp"

namespace test_support {

// Sets a hook for one test, and clears it however the test ends.
class ScopedWalkHook {
public:
    explicit ScopedWalkHook(platform::fs::WalkHook hook) { platform::fs::set_walk_hook(std::move(hook)); }
    ~ScopedWalkHook() { platform::fs::set_walk_hook({}); }
    ScopedWalkHook(const ScopedWalkHook&) = delete;
    ScopedWalkHook& operator=(const ScopedWalkHook&) = delete;
};

}  // namespace test_support
