#include "process/let_go.hpp"

#include <atomic>

namespace platform::process {
namespace {

std::atomic<LetGoHandler> handler{nullptr};

}  // namespace

void set_let_go_handler(LetGoHandler new_handler) noexcept
{
    handler.store(new_handler);
}

void tell_let_go(const LetGo& let_go)
{
    if (const LetGoHandler told = handler.load()) {
        told(let_go);
    }
}

}  // namespace platform::process
