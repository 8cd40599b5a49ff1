#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include <sys/types.h>

namespace platform::process {

// A fixed table of process or process group ids that a signal handler may
// read while other threads change it: lock-free slots, 0 marking a free
// one. Ids are always positive; a table that is full records nothing more.
template <std::size_t Capacity>
class PidTable {
    static_assert(std::atomic<pid_t>::is_always_lock_free, "the table is read from signal handlers");

public:
    void add(pid_t pid) noexcept
    {
        for (auto& slot : slots_) {
            pid_t free = 0;
            if (slot.compare_exchange_strong(free, pid)) {
                return;
            }
        }
    }

    void remove(pid_t pid) noexcept
    {
        for (auto& slot : slots_) {
            pid_t recorded = pid;
            if (slot.compare_exchange_strong(recorded, 0)) {
                return;
            }
        }
    }

    bool contains(pid_t pid) const noexcept
    {
        if (pid <= 0) {
            return false;
        }
        for (const auto& slot : slots_) {
            if (slot.load() == pid) {
                return true;
            }
        }
        return false;
    }

    // Calls `visit` with each id recorded.
    template <class Visit>
    void for_each(Visit visit) const noexcept
    {
        for (const auto& slot : slots_) {
            if (const pid_t pid = slot.load(); pid > 0) {
                visit(pid);
            }
        }
    }

private:
    std::array<std::atomic<pid_t>, Capacity> slots_{};
};

}  // namespace platform::process
