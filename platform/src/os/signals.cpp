#include "os/signals.hpp"

#include <csignal>
#include <mutex>

namespace platform {

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

}  // namespace platform
