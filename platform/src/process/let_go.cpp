/*
 * Holds two process-wide handler pointers in atomics, so threads can pass reports on while another
 * thread replaces them.
 */
#include "process/let_go.hpp"

#include <atomic>

namespace platform::process {
namespace {

std::atomic<LetGoHandler> handler{nullptr};
std::atomic<LetGoUntoldHandler> untold_handler{nullptr};

}  // namespace

void set_let_go_handler(LetGoHandler new_handler, LetGoUntoldHandler new_untold_handler) noexcept
{
    handler.store(new_handler);
    untold_handler.store(new_untold_handler);
}

void tell_let_go(const LetGo& let_go)
{
    // One load serves both test and call, so a null stored in between is never called.
    if (const LetGoHandler told = handler.load()) {
        told(let_go);
    }
}

void tell_let_go_untold(const LetGoUntold& untold)
{
    if (const LetGoUntoldHandler told = untold_handler.load()) {
        told(untold);
    }
}

}  // namespace platform::process
